// Numbers the plugin's code uses in its resources: the layouts of its three
// windows in "QWILRES.XML", the control ids it asks those windows for, and
// the message-table texts.
#pragma once

namespace ostwick_resources {

// Layouts.
inline constexpr unsigned kMultiplePhonesLayout = 20001;
inline constexpr unsigned kAboutLayout = 20097;
inline constexpr unsigned kNoPhoneLayout = 20116;

// Controls of the multiple-numbers window.
inline constexpr int kNumberLabels[4] = {20074, 20079, 20083, 20087};
inline constexpr int kCategoryLabels[4] = {20075, 20078, 20082, 20086};
inline constexpr int kCallButtons[4] = {20076, 20080, 20084, 20088};
inline constexpr int kRowButtons[4] = {20077, 20081, 20085, 20089};
inline constexpr int kContactPicture = 20018;
inline constexpr int kNameLabel = 20028;
inline constexpr int kEmailLabel = 20030;
inline constexpr int kRowsPanel = 20094;

// Controls of the About window.
inline constexpr int kBrowserHost = 20104;
inline constexpr int kVersionLabel = 20111;

// Controls of the no-number window.
inline constexpr int kNoPhoneText = 20121;
inline constexpr int kNoPhoneOkButton = 20123;

// Message-table texts.
inline constexpr unsigned kTextWork = 105;
inline constexpr unsigned kTextHome = 106;
inline constexpr unsigned kTextMobile = 107;
inline constexpr unsigned kTextOther = 108;
inline constexpr unsigned kTextChooseNumber = 109;
inline constexpr unsigned kTextNumberNotFound = 110;
inline constexpr unsigned kTextCouldNotFindNumber = 111;
inline constexpr unsigned kTextVersionBuild = 112;
inline constexpr unsigned kTextWarning = 113;
inline constexpr unsigned kTextMeetingNotAvailable = 114;
inline constexpr unsigned kTextAbout = 115;
inline constexpr unsigned kTextAnotherMeeting = 116;
inline constexpr unsigned kTextError = 117;
inline constexpr unsigned kTextNoMeetingAccount = 118;
inline constexpr unsigned kTextSetUpMeetingAccount = 119;

} // namespace ostwick_resources
