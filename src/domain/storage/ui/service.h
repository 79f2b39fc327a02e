#pragma once
// The storage UI binding service ("storage.StorageService"): the web UI asks it how much disk
// space the application's data takes. Every call measures again; it keeps nothing.

#include "base/context.h"
#include "base/result.h"
#include "domain/storage/public/storage.h"

namespace domain::storage::ui {

class StorageService {
 public:
  base::Result<Sizes> GetStorage() const { return Measure(); }
};

}  // namespace domain::storage::ui
