// Reading text values from the Windows registry. Windows only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dv::platform {

enum class RegistryRoot { CurrentUser, LocalMachine };
// Which view of a 64-bit registry to read: the 32-bit programs' view (where 32-bit installers
// such as system updaters write under HKLM) or the native one.
enum class RegistryView { Native, Bits32 };

// The REG_SZ value `value` of `root\key`, in UTF-8; nullopt when the key or the value is
// missing or the value is not text. Does not block beyond the registry read.
std::optional<std::string> readRegistryText(RegistryRoot root, std::string_view key, std::string_view value,
                                            RegistryView view = RegistryView::Native);

}  // namespace dv::platform
