// tw_layering RULES ROOT: checks every .h and .cc file under ROOT against RULES and lists what
// breaks them; exits 1 when anything does.
// tw_layering --map REPO: checks that docs/architecture.md names only paths that exist, that each
// code name it gives stands in the file it is given beside, and that the domain and platform
// folders keep their READMEs; exits 1 when anything is missing.

#include <fstream>
#include <sstream>

#include "base/format.h"
#include "tools/layering/layering.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--map") {
    auto missing = tools::layering::CheckMap(argv[2], "docs/architecture.md");
    if (!missing.ok()) {
      fmt::print(stderr, "tw_layering: {}\n", missing.error());
      return 2;
    }
    for (const auto& v : *missing) fmt::print(stderr, "{}:{}: {}\n", v.file, v.line, v.message);
    return missing->empty() ? 0 : 1;
  }
  if (argc != 3) {
    fmt::print(stderr, "usage: {} RULES ROOT | --map REPO\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in.is_open()) {
    fmt::print(stderr, "tw_layering: cannot read {}\n", argv[1]);
    return 2;
  }
  auto rules = tools::layering::ParseRules(text.str());
  if (!rules.ok()) {
    fmt::print(stderr, "tw_layering: {}\n", rules.error());
    return 2;
  }
  auto violations = tools::layering::CheckTree(*rules, argv[2]);
  if (!violations.ok()) {
    fmt::print(stderr, "tw_layering: {}\n", violations.error());
    return 2;
  }
  for (const auto& v : *violations) fmt::print(stderr, "{}:{}: {}\n", v.file, v.line, v.message);
  return violations->empty() ? 0 : 1;
}
