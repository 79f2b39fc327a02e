#include "platform/webapp/runtime/typescript.h"

#include <cxxabi.h>

#include <cstdlib>

#include "base/format.h"

namespace platform::webapp::runtime {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  return name;
}

namespace {

// "domain::settings::ui::SettingsView" -> {"settings", "SettingsView"}.
std::pair<std::string, std::string> SplitName(const std::string& cpp) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t end = cpp.find("::", start);
    parts.push_back(cpp.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  std::string name = parts.back();
  parts.pop_back();
  std::string ns;
  for (const std::string& p : parts) {
    if (p == "domain" || p == "platform" || p == "webapp" || p == "ui" || p.empty()) continue;
    if (!ns.empty()) ns += '.';
    ns += p;
    // A word strict-mode TypeScript keeps for itself cannot name a namespace.
    if (p == "package" || p == "interface" || p == "private" || p == "protected" || p == "public" || p == "static" ||
        p == "implements" || p == "let" || p == "yield") {
      ns += '_';
    }
  }
  if (ns.empty()) ns = "app";
  return {ns, name};
}

}  // namespace

std::string TypeScriptTypes::Reserve(const std::type_info& type, Record*& record) {
  std::string cpp = TypeName(type);
  auto it = records_.find(cpp);
  if (it != records_.end()) {
    record = nullptr;
    return it->second.ns + "." + it->second.name;
  }
  // Generation runs at build time: a record the web UI cannot name stops the build there.
  if (cpp.find_first_of("<>(), ") != std::string::npos && !err_) {
    err_ = base::Errorf("cannot name {} in TypeScript; give the web UI a plain record", cpp);
  }
  auto [ns, name] = SplitName(cpp);
  for (const auto& [other_cpp, other] : records_) {
    if (other.ns == ns && other.name == name && !err_) {
      err_ = base::Errorf("{} and {} would both be {}.{} in TypeScript", cpp, other_cpp, ns, name);
    }
  }
  Record& r = records_[cpp];
  r.ns = ns;
  r.name = name;
  record = &r;
  return ns + "." + name;
}

std::string TypeScriptTypes::Declarations() const {
  std::map<std::string, std::map<std::string, const Record*>> by_ns;
  for (const auto& [cpp, r] : records_) by_ns[r.ns][r.name] = &r;
  std::string out;
  for (const auto& [ns, records] : by_ns) {
    out += fmt::format("export namespace {} {{\n", ns);
    for (const auto& [name, r] : records) {
      out += fmt::format("  export interface {} {{\n", name);
      for (const Field& f : r->fields) {
        out += fmt::format("    {}{}: {};\n", base::json::QuoteString(f.name), f.optional ? "?" : "", f.type);
      }
      out += "  }\n";
    }
    out += "}\n\n";
  }
  return out;
}

std::string TypeScriptModule(const std::vector<ServiceDescription>& services, const TypeScriptTypes& types) {
  std::string out =
      "// The JSON forms of every bound UI service, written by the build from the C++ records.\n"
      "// Do not edit: change the C++ declarations instead.\n\n";
  out += types.Declarations();
  out += "export interface Services {\n";
  for (const ServiceDescription& s : services) {
    out += fmt::format("  {}: {{\n", base::json::QuoteString(s.name));
    for (const MethodDescription& m : s.methods) {
      out += fmt::format("    {}: {{ args: {}; result: {} }};\n", m.name, m.args, m.result);
    }
    out += "  };\n";
  }
  out += "}\n\nexport interface Events {\n";
  std::map<std::string, std::string> events;
  for (const ServiceDescription& s : services) {
    for (const EventDescription& e : s.events) events[e.name] = e.payload;
  }
  for (const auto& [name, payload] : events) out += fmt::format("  {}: {};\n", base::json::QuoteString(name), payload);
  out += "}\n";
  return out;
}

}  // namespace platform::webapp::runtime
