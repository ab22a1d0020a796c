# The files of scanlink ui's pages, relative to this folder: each is embedded
# in the program at build time and served under its own name.
set(UI_PAGES_DIR ${CMAKE_CURRENT_LIST_DIR})
set(UI_PAGES index.html ui.css ui.js state.js common.js scanner.js station.js station_figures.js history.js yield.js)
