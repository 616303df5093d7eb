// Access files for the store tests, made by our own engine (factory_jet.cpp),
// and the Access-only test class (jet_tests.cpp).
#pragma once

#include "factories.h"

namespace storetest {

// Creates the Access file `path` holding the participant table (without a
// primary key) and `rows`; returns `path`. Throws StoreError.
QString makeJetFile(const QString& path, const Rows& rows);

// Runs the Access-only tests; `--jet-desk ...` plays the second desk.
int runJetTests(int argc, char** argv);
int runJetDesk(const QStringList& args);

}  // namespace storetest
