// Tooltips of the forms' objects, shown after the pointer rests on an object for a second.
#pragma once

#include <forms.h>

// Gives every object of the tooltip table its text and the post-handler below.
void gui_install_tooltips();
// Starts and stops the tooltip timer; also pauses the player while the position slider is held
// and ends a fast forward whose button the pointer leaves.  Returns 0: the object's own
// handling goes on.
int gui_tooltip_posthandler(FL_OBJECT *object, int event, FL_Coord x, FL_Coord y, int key, void *xevent);
// The Controls form's hidden timer expired: shows the tooltip of the object under the pointer.
void gui_tooltip_timer_callback(FL_OBJECT *timer, long data);
