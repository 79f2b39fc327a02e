#pragma once
// The Skills UI service as the web UI calls it ("skills.SkillsService").

#include "domain/skills/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::skills::ui {

platform::webapp::runtime::Binding<SkillsService> SkillsBinding();

}  // namespace domain::skills::ui
