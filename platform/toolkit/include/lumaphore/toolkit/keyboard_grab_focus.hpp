#pragma once

// Keyboard grabs and the window's activation on an X server.
//
// While the viewer forwards keys, its keyboard tap holds a grab of the whole
// keyboard on a connection of its own. The server then tells the focused
// window that the focus went to the grab, and when the grab ends that it came
// back: focus events of the modes "grab" and "ungrab". Qt takes the first for
// a real loss of focus and makes the application inactive 400 ms later; the
// viewer then stops forwarding, which ends the grab, which brings the focus
// back, which starts forwarding again, and every round loses the keys that
// were on their way. The focus has not moved in either event, only the
// keyboard's events went elsewhere for a while, so this filter drops both.
// A real change of focus during a grab (mode "while grabbed") still reaches
// Qt, and so does every other focus change.

namespace lumaphore::toolkit {

// Installs the filter on the running application, once; does nothing on
// platforms other than X11.
void ignore_focus_changes_of_keyboard_grabs();

// Whether `xcb_event` (an xcb_generic_event_t) is a focus change that only
// the start or the end of a keyboard grab caused.
bool is_keyboard_grab_focus_change(const void* xcb_event);

}  // namespace lumaphore::toolkit
