/*
 * Names under which ddegate stores its settings: the application name, the window title, the DDE
 * section, and the keys read and written within that section.
 */
#pragma once

// Where ddegate keeps its settings: $XDG_CONFIG_HOME/Oltan/ddegate.conf.

namespace ddegate {

inline constexpr char kAppName[] = "ddegate";
inline constexpr char kProgramTitle[] = "ddegate";
inline constexpr char kSectionDde[] = "DDE";
inline constexpr char kKeyFileName[] = "FileName";
inline constexpr char kKeyAutoOpenFile[] = "AutoOpenFile";
inline constexpr char kKeyNotice[] = "Notice";
inline constexpr char kKeyWorkDir[] = "WorkDir";
inline constexpr char kKeyCodePage[] = "CodePage";

} // namespace ddegate
