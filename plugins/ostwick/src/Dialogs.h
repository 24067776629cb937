// The plugin's three windows: the multiple-numbers window, the About window
// and the no-number window. Each object outlives its window and is deleted
// by the plugin when the window's local event arrives.
#pragma once

class OstwickMultiplePhonesDialog {
public:
    virtual ~OstwickMultiplePhonesDialog() = default;
};

class AboutDialog {
public:
    virtual ~AboutDialog() = default;
};

class NoPhoneDialog {
public:
    virtual ~NoPhoneDialog() = default;
};
