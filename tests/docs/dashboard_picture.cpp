// The picture of the dashboard that the docs show (docs/dashboard.png), taken by `make docs-pictures`:
// opens the page of a running `rig sim --web` in headless Chromium, shows a 20 s time window, waits
// for the run to end and saves a screenshot. It refuses one whose page names a folder of this machine
// (the checkout, the home folder): the picture goes into the repository.
//
// Usage: docs_dashboard_picture URL OUT.png FOLDER...
#include <cstdio>
#include <exception>
#include <string>

#include "tests/browser/browser_env.hpp"
#include "tests/browser/chromium.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: docs_dashboard_picture URL OUT.png [FOLDER...]\n");
        return 2;
    }
    try {
        rigtest::Chromium b(rigtest::chromium_path(), 1400, 1320);  // the whole page
        b.navigate(argv[1]);
        if (!b.wait_until("document.getElementById('state').textContent === 'running'", 120)) {
            std::fprintf(stderr, "docs_dashboard_picture: the run did not start within 120 s\n");
            return 1;
        }
        b.evaluate("const w = document.getElementById('window'); w.value = '20'; w.onchange();");
        if (!b.wait_until("document.getElementById('state').textContent === 'stopped'", 300)) {
            std::fprintf(stderr, "docs_dashboard_picture: the run did not end within 300 s\n");
            return 1;
        }
        // Two frames later the charts show the last lines.
        b.evaluate("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))");
        const std::string text = b.evaluate("document.body.innerText");
        for (int i = 3; i < argc; ++i) {
            if (text.find(argv[i]) != std::string::npos) {
                std::fprintf(stderr, "docs_dashboard_picture: the page shows %s; no picture taken\n",
                             argv[i]);
                return 1;
            }
        }
        b.screenshot(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "docs_dashboard_picture: %s\n", e.what());
        return 1;
    }
    return 0;
}
