// The image service that holds account pictures, named once: the session keeps a picture from its
// "/avatar/" path (besides the shop's own), and the page's content security policy lets images load
// from its origin. Both read this constant, so a picture the session keeps is one the page can show.
#pragma once

#include <string_view>

namespace manager {

inline constexpr std::string_view kAvatarServiceOrigin = "https://www.gravatar.com";

}  // namespace manager
