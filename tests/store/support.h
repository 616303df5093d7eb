// Helpers shared by the files of the store suite, whatever backend they
// test: what a failing call says.
#pragma once

#include "store/store.h"

#include <QString>

#include <functional>

namespace storetest {

// The German message the call throws as StoreError, or empty when it
// succeeds.
inline QString errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const store::StoreError& e) {
        return e.message();
    }
    return {};
}

}  // namespace storetest
