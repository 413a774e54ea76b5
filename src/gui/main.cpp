// skgui: the XForms front end that starts skplay and drives it.
#include "gui/skgui.h"

int main(int argc, char **argv)
{
    gui_main(argc, argv);
}
