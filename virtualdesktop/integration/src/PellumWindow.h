// PellumWindow.h - a call request from the thin client brings the client's
// main window to the front and puts the keyboard focus into its search
// field.
//
// The main window is the top-level window of class "qwil_manager1" titled
// "Korvane Pellum"; its search field is a window of the same class titled
// "Pellum Search Window", a child of one of the main window's descendants.
// The steps borrow the input of the foreground window's thread (Windows
// lets only that thread's input move the foreground), and give it back on
// every path. Failures are logged only.
#ifndef PELLUM_WINDOW_H
#define PELLUM_WINDOW_H

namespace dovrel {

void raisePellumWindow();

} // namespace dovrel

#endif // PELLUM_WINDOW_H
