// The settings panels' side of start-up: every setting pushed to the freshly started player and
// shown on the forms.
#pragma once

// Runs once, right after the Controls window is shown.
void gui_apply_settings();
