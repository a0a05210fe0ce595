// How skills reach the model: "/name" at the start of a message activates one.
#pragma once

#include <string>
#include <string_view>

namespace skills {

struct SlashActivation {
  std::string Name;  // not looked up here
  std::string Rest;  // the message after the name; the whole message when no activation
  bool Active = false;
};

// "/name rest"; a name holding "/" or "\" (a typed path) is no activation.
SlashActivation ParseSlashActivation(std::string_view message);

}  // namespace skills
