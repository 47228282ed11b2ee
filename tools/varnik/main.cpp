// SPDX-License-Identifier: MIT
// varnik: the command-line tool for the board's hardware identity record.
// Runs on the board itself, or on a simulated board with --board DIR.
// main takes the global options and runs the subcommand the command files
// registered (see commands.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "commands.h"

using namespace varnik::tool;

namespace {

constexpr const char* kFooter = R"(Examples:
  varnik show                              the named and the non-zero fields of this board's record
  varnik get -n mac                        one value, bare, for scripts
  varnik burn mac 02:11:22:33:44:55        burn a new MAC address
  varnik restore                           what the backup copy would put back into a damaged slot
  varnik image check __tempinfo --backup   is a backup copy intact?
  varnik board create /tmp/b --medium nand --bad-block priv:0
  varnik board boot /tmp/b                 start it up
  varnik --board /tmp/b show               its record
Exit status: 0 done, 1 the operation failed, 2 a wrong command line, value or input file.)";

// The option named by word on app or, as options fall through, on the
// commands above it; nullptr when none.
const CLI::Option* find_option(const CLI::App* app, const std::string& word) {
    for (; app != nullptr; app = app->get_parent()) {
        if (const CLI::Option* o = app->get_option_no_throw(word)) return o;
    }
    return nullptr;
}

// The first word of the command line that stands where a command is needed
// and names none, with the commands that would fit; empty when there is none.
std::string unknown_command(const CLI::App& root, int argc, char** argv) {
    const CLI::App* app = &root;
    std::string path = "varnik";
    for (int i = 1; i < argc; ++i) {
        const std::string w = argv[i];
        if (w == "--") break;
        if (w.size() > 1 && w[0] == '-') {
            const std::string name = w.substr(0, w.find('='));
            const CLI::Option* o = find_option(app, name);
            if (o != nullptr && o->get_expected_min() > 0 && name == w) ++i;  // its value follows
            continue;
        }
        const auto subs = app->get_subcommands([](const CLI::App*) { return true; });
        if (subs.empty()) break;
        const CLI::App* next = nullptr;
        for (const CLI::App* s : subs) {
            if (s->check_name(w)) next = s;
        }
        if (next == nullptr) {
            if (app->get_require_subcommand_min() == 0) break;
            std::string names;
            for (const CLI::App* s : subs) names += (names.empty() ? "" : ", ") + s->get_name();
            return path + ": unknown command '" + w + "' (it takes " + names + ")";
        }
        app = next;
        path += " " + w;
    }
    return {};
}

int run(int argc, char** argv) {
    // The encoder's filler comes from rand(); without a seed every run of
    // the tool would write the same filler.
    std::srand(static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(::getpid()));
    Context ctx;
    std::function<void()> action;
    CLI::App app{"varnik: show, burn, check and repair the board's hardware identity record.", "varnik"};
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", "varnik 1.0.1");
    app.add_option("--board", ctx.board_dir, "work on the simulated board in DIR instead of this board")
        ->type_name("DIR");
    auto* json = app.add_flag("--json", ctx.json, "print JSON for scripts instead of tables");
    app.add_flag("--kv", ctx.kv, "print fields as NAME=VALUE lines for shell scripts")->excludes(json);
    app.add_flag("-v,--verbose", ctx.verbose, "show the library's own log lines (on standard error)");

    Cli cli{app, ctx, action};
    add_all_commands(cli);
    // Set last: subcommands made after a footer inherit it.
    app.footer(kFooter);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() != 0) {
            const std::string unknown = unknown_command(app, argc, argv);
            if (!unknown.empty()) {
                (void)std::fprintf(stderr, "%s\nRun with --help for more information.\n", unknown.c_str());
                return kExitUsage;
            }
        }
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    try {
        if (action) action();
        // What was printed must have reached its file: a full disk or a
        // closed pipe is a failure, not a 0 with half a report.
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            (void)std::fprintf(stderr, "varnik: writing the output failed: %s\n", std::strerror(errno));
            return kExitFailed;
        }
        return kExitOk;
    } catch (const UnknownWord& e) {
        (void)std::fflush(stdout);
        (void)std::fprintf(stderr, "%s\nRun with --help for more information.\n", e.what());
        return kExitUsage;
    } catch (const UsageError& e) {
        (void)std::fflush(stdout);
        (void)std::fprintf(stderr, "varnik: %s\n", e.what());
        return kExitUsage;
    } catch (const Failure& e) {
        (void)std::fflush(stdout);
        if (e.what()[0] != '\0') (void)std::fprintf(stderr, "varnik: %s\n", e.what());
        return kExitFailed;
    } catch (const std::exception& e) {
        (void)std::fflush(stdout);
        (void)std::fprintf(stderr, "varnik: %s\n", e.what());
        return kExitFailed;
    }
}

}  // namespace

// What escapes the commands' own handling (the command table's set-up, say)
// still ends as a failure with its reason, never as an abort.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "varnik: %s\n", e.what());
    } catch (...) {
        (void)std::fputs("varnik: an unexpected error\n", stderr);
    }
    return kExitFailed;
}
