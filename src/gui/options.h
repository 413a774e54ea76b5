// skgui's command line: option clusters and the usage text.
#pragma once

// Parses one word that started with "-" (given without its dash); a bad option ends the program.
void gui_parse_option(const char *cluster);
void gui_print_usage();
