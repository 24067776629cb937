// A localised resource library of the device selector: strings only.
