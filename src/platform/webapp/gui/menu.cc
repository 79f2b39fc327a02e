#include <cstring>
#include <vector>

#include "base/format.h"
#include "platform/webapp/gui/application.h"

namespace platform::webapp::gui {

MenuItem MenuItem::Action(std::string label, std::function<void()> action, std::string accelerator) {
  MenuItem item;
  item.kind = Kind::kAction;
  item.label = std::move(label);
  item.action = std::move(action);
  item.accelerator = std::move(accelerator);
  return item;
}

MenuItem MenuItem::Separator() {
  MenuItem item;
  item.kind = Kind::kSeparator;
  return item;
}

MenuItem MenuItem::Submenu(std::string label, std::vector<MenuItem> children) {
  MenuItem item;
  item.kind = Kind::kSubmenu;
  item.label = std::move(label);
  item.children = std::move(children);
  return item;
}

MenuItem MenuItem::Role(MenuRole role) {
  MenuItem item;
  item.kind = Kind::kRole;
  item.role = role;
  return item;
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// GDK key names for the punctuation keys an accelerator may use.
std::string_view KeyName(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {",", "comma"},
      {".", "period"},
      {"/", "slash"},
      {";", "semicolon"},
      {"'", "apostrophe"},
      {"[", "bracketleft"},
      {"]", "bracketright"},
      {"\\", "backslash"},
      {"-", "minus"},
      {"=", "equal"},
      {"+", "plus"},
      {"`", "grave"},
      {"space", "space"},
      {"enter", "Return"},
      {"return", "Return"},
      {"tab", "Tab"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
  };
  std::string lower = Lower(key);
  for (const auto& [from, to] : kNames) {
    if (lower == from) return to;
  }
  return {};
}

}  // namespace

std::string GtkAccelerator(std::string_view accelerator) {
  if (accelerator.empty()) return "";
  std::vector<std::string> parts;
  size_t start = 0;
  // Split at "+", but a trailing "+" (as in "Ctrl++") is the key itself.
  while (start < accelerator.size()) {
    size_t plus = accelerator.find('+', start);
    if (plus == start) {  // "+" as the key
      parts.emplace_back("+");
      start = plus + 2;
      continue;
    }
    if (plus == std::string_view::npos) {
      parts.emplace_back(accelerator.substr(start));
      break;
    }
    parts.emplace_back(accelerator.substr(start, plus - start));
    start = plus + 1;
  }
  if (parts.empty()) return "";
  std::string out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string mod = Lower(parts[i]);
    if (mod == "cmdorctrl" || mod == "commandorcontrol" || mod == "ctrl" || mod == "control" || mod == "cmd") {
      out += "<Control>";
    } else if (mod == "shift") {
      out += "<Shift>";
    } else if (mod == "alt" || mod == "option") {
      out += "<Alt>";
    } else if (mod == "super" || mod == "meta") {
      out += "<Super>";
    } else {
      return "";
    }
  }
  const std::string& key = parts.back();
  if (key.empty()) return "";
  std::string_view named = KeyName(key);
  if (!named.empty()) return out + std::string(named);
  if (key.size() == 1) return out + Lower(key);
  if ((key[0] == 'F' || key[0] == 'f') && key.size() <= 3) return out + "F" + key.substr(1);
  return "";
}

}  // namespace platform::webapp::gui
