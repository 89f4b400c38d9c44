// rig: the host tool for the roll-balancing rig, against a real board on a serial port or the emulated
// board behind a pseudo-terminal.
#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "host/cli/commands.hpp"
#include "host/cli/default_image.hpp"
#include "rig_version.hpp"
#include "host/cli/sim_command.hpp"

int main(int argc, char** argv) {
    CLI::App app{
        "rig: monitor, log and reflash the roll-balancing rig over its serial line (USART1, 115200 8N1)"};
    // The image is looked at only when --version is asked for.
    app.set_version_flag("--version", std::function<std::string()>([] {
                             return std::string("rig ") + RIG_VERSION +
                                    " (git describe of the checkout it was built from)\n" +
                                    rig::default_image_line();
                         }));
    app.require_subcommand(1);
    add_monitor_command(app);
    add_flash_command(app);
    add_sim_command(app);
    add_sweep_command(app);
    add_ports_command(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError& e) {
        return e.get_exit_code();  // a subcommand's own result
    } catch (const CLI::ParseError& e) {
        // Help and version exit 0; every usage error exits 2, whatever CLI11's own code for it.
        return app.exit(e) == 0 ? 0 : 2;
    }
    return 0;
}
