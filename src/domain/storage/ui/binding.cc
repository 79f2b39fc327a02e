/*
 * Binds StorageService to the web runtime as "storage.StorageService" and exposes its GetStorage
 * method to the web UI.
 */
#include "domain/storage/ui/binding.h"

namespace domain::storage::ui {

platform::webapp::runtime::Binding<StorageService> StorageBinding() {
  return platform::webapp::runtime::Binding<StorageService>("storage.StorageService")
      .Bind("GetStorage", &StorageService::GetStorage);
}

}  // namespace domain::storage::ui
