// Like the program's own main: the update helper mode is tried before anything else.
#include <gmock/gmock.h>

#include "base/format.h"
#include "base/log.h"
#include "domain/appupdates/ui/helper.h"

int main(int argc, char** argv) {
  domain::appupdates::ui::HelperOutcome helper = domain::appupdates::ui::RunApplicationUpdateHelper();
  if (helper.handled) {
    if (helper.err) {
      base::log::Printf("tarnwick: apply AppImage update: {}", helper.err);
      return 1;
    }
    return 0;
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
