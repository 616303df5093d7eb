// Access files for the store tests (factory_jet.cpp),
// and the Access-only test class (jet_tests.cpp).
#pragma once

#include "factories.h"

namespace storetest {

// Creates the Access file `path` holding the participant table (without a
// primary key) and `rows`; returns `path`. Throws StoreError.
QString makeJetFile(const QString& path, const Rows& rows);

// What is wrong with the Access file `path`: the problems the whole-file
// check finds, and where mdb-export reads its participant table other than
// our reader does. Empty when nothing is.
QString verifyAccessFile(const QString& path);

// Runs the Access-only tests; `--jet-desk ...` plays the second desk.
int runJetTests(int argc, char** argv);
int runJetDesk(const QStringList& args);

}  // namespace storetest
