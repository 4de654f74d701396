// vantrel-fixture: the desktop program on the test fixture's files.
#include "desktop/app.hpp"

const assets::Table& vantrel_fixture_assets();

int main() { desktop::run(vantrel_fixture_assets()); }
