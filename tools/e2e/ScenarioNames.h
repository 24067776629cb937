// Names the scenario driver and the Lync stand-in share.
#pragma once

namespace scenario {

// Where Lync keeps its "UpAndRunning" value (HKEY_CURRENT_USER).
inline constexpr wchar_t kLyncStateKey[] = L"Software\\IM Providers\\Communicator";
// Set by the driver to make the stand-in report Lync down and exit.
inline constexpr wchar_t kLyncQuitEvent[] = L"Local\\OstwickScenario-LyncQuit";

} // namespace scenario
