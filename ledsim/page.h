// The browser page (page.html), compiled into the program so that it works
// with no files beside it and no internet.
#pragma once

#include <string_view>

namespace ledsim {

// The page as written in page.html; it holds "/*LEDSIM_STATE*/null" where the
// server puts the current state, so a newly opened page shows it at once.
std::string_view page_html();

}  // namespace ledsim
