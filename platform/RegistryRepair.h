// The damage check of the settings store, and what follows on damage: the file is moved aside
// and what can still be read of it is salvaged into a fresh store. Internal to the registry.
//
// Threading: any thread; the check of a store runs once per process, under a lock of its own.
#pragma once

#include <string>

namespace registry_detail {

// Checks a store once per process, before the first connection to it is opened; a damaged file
// is kept beside under a new name, so that the next connection starts a fresh store.
void CheckStoreOnce(const std::string& path);

} // namespace registry_detail
