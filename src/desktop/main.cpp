// vantrel: the desktop program on the page's embedded files.
#include "desktop/app.hpp"

const assets::Table& vantrel_ui_assets();

int main() { desktop::run(vantrel_ui_assets()); }
