// SPDX-License-Identifier: MIT
// Start-up as the tool runs it (`varnik start-up`, `varnik board boot`),
// the summaries it reports, and where the backup copy lies.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "maintenance/health_check.h"

namespace varnik::tool {

std::string backup_path() {
    char path[maintenance::kBackupPathSize] = {};
    maintenance::GetHwidInfoFile(path);
    return path;
}

namespace {

bool read_all(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

// Start-up runs in a child process: after migrating a retired MAC it burns
// and restarts the board, which on a simulated board ends the process and on
// a real one never returns. The child hands the state it loaded back to the
// tool, which takes it over as its own.
StartupOutcome run_startup(Context& ctx) {
    StartupOutcome outcome;
    const uint64_t reboots_before = ctx.on_sim() ? ctx.board->reboot_count() : 0;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw Failure(std::string("cannot start start-up: ") + std::strerror(errno));
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) throw Failure(std::string("cannot start start-up: ") + std::strerror(errno));
    if (pid == 0) {
        ::close(fds[0]);
        {
            LibraryOutput out(ctx.verbose);
            dvr_info_init();
        }
        uint8_t state[2 * kRecordSize + sizeof(int32_t)];
        std::memcpy(state, g_dvr_hwinfo.bytes, kRecordSize);
        std::memcpy(state + kRecordSize, g_hwid.bytes, kRecordSize);
        std::memcpy(state + 2 * kRecordSize, &g_cryptotype, sizeof(int32_t));
        ssize_t n = ::write(fds[1], state, sizeof state);
        ::_exit(n == static_cast<ssize_t>(sizeof state) ? 0 : 3);
    }
    ::close(fds[1]);
    uint8_t state[2 * kRecordSize + sizeof(int32_t)];
    bool got = read_all(fds[0], state, sizeof state);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        throw Failure("start-up ended with signal " + std::to_string(WTERMSIG(status)) + " (" +
                      strsignal(WTERMSIG(status)) + ")");
    }
    outcome.returned = got;
    if (got) {
        use_record(state);
        HWID_INFO info;
        std::memset(&info, 0, sizeof info);
        std::memcpy(info.hwinfo.bytes, state + kRecordSize, kRecordSize);
        std::memcpy(&info.cryptotype, state + 2 * kRecordSize, sizeof(int32_t));
        CryptoSetHWIDInfo(&info);
    }
    outcome.reboots = ctx.on_sim() ? ctx.board->reboot_count() - reboots_before : 0;
    return outcome;
}

Json summaries_json(const Context& ctx) {
    SYSTEM_BURN_INFO b;
    SYSTEM_EX_BURN_INFO x;
    SYSTEM_EX_FUNCTION f;
    int rb = 0, rx = 0, rf = 0;
    quietly(ctx, [&] {
        rb = SystemGetBurnInfo(&b);
        rx = SystemGetExBurnInfo(&x);
        rf = SystemGetExFunction(&f);
    });
    Json j;
    j["burn_info"] = {{"result", rb},
                      {"storage_code", b.storage},
                      {"field1", b.field1},
                      {"field2", b.field2},
                      {"field3", b.field3},
                      {"mac", mac_text(b.mac)},
                      {"ident", hex(b.ident, sizeof b.ident)},
                      {"field12_13", uint32_t{b.field12_13}},
                      {"oem_id", uint32_t{b.oem_id}},
                      {"field213", uint32_t{b.field213}},
                      {"field214", uint32_t{b.field214}},
                      {"oem_mac", mac_text(b.oem_mac)},
                      {"field36", b.field36}};
    j["ex_burn_info"] = {{"result", rx},
                         {"oem_mac", mac_text(x.oem_mac)},
                         {"ext", hex(x.ext, sizeof x.ext)},
                         {"ident", hex(x.ident, sizeof x.ident)}};
    j["ex_function"] = {{"result", rf},
                        {"function_flag", f.function_flag},
                        {"field102", f.field102},
                        {"field105", f.field105},
                        {"flag112", f.flag112},
                        {"field104", f.field104},
                        {"one", uint32_t{f.one}},
                        {"field113", f.field113},
                        {"field114_low", f.field114_low},
                        {"field115", f.field115},
                        {"field116", f.field116},
                        {"field117", f.field117},
                        {"field118", f.field118},
                        {"field119", f.field119},
                        {"field158", uint32_t{f.field158}},
                        {"model", uint16_t{f.model}}};
    return j;
}

void print_summaries(const Context& ctx) {
    Json s = summaries_json(ctx);
    const Json& b = s["burn_info"];
    std::printf("\nburn summary (SystemGetBurnInfo): %s\n",
                b["result"] == 0 ? "answered" : "no burned record (-1)");
    if (b["result"] == 0) {
        std::printf("  storage code %d, fields 1/2/3 = %d/%d/%d, field 36 = %d\n",
                    b["storage_code"].get<int>(), b["field1"].get<int>(), b["field2"].get<int>(),
                    b["field3"].get<int>(), b["field36"].get<int>());
        std::printf("  MAC %s, OEM MAC %s, identifier block %s\n", b["mac"].get<std::string>().c_str(),
                    b["oem_mac"].get<std::string>().c_str(), b["ident"].get<std::string>().c_str());
        std::printf("  fields 12/13 packed %s, OEM identifier %s, field 213 %s, field 214 %s\n",
                    hex32(b["field12_13"].get<uint32_t>()).c_str(),
                    hex32(b["oem_id"].get<uint32_t>()).c_str(), hex32(b["field213"].get<uint32_t>()).c_str(),
                    hex32(b["field214"].get<uint32_t>()).c_str());
    }
    const Json& x = s["ex_burn_info"];
    std::printf("extended burn summary (SystemGetExBurnInfo): %s\n",
                x["result"] == 0 ? "answered" : "no extension block (-1)");
    if (x["result"] == 0)
        std::printf("  OEM MAC %s, extension %s, identifier block %s\n",
                    x["oem_mac"].get<std::string>().c_str(), x["ext"].get<std::string>().c_str(),
                    x["ident"].get<std::string>().c_str());
    const Json& f = s["ex_function"];
    std::printf("function summary (SystemGetExFunction):\n ");
    for (const auto& [k, v] : f.items()) {
        if (k != "result") std::printf(" %s=%s", k.c_str(), v.dump().c_str());
    }
    std::printf("\n");
}

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t p = text.find('\n', start);
        if (p == std::string::npos) p = text.size();
        if (p > start) out.push_back(text.substr(start, p - start));
        start = p + 1;
    }
    return out;
}

// The backup copy's record, when the copy exists and decodes.
bool backup_record(const Context& ctx, const std::string& path, Bytes* record) {
    if (!file_exists(ctx.path(path))) return false;
    Bytes b = read_file(ctx.path(path));
    return check_image(ctx, from_backup(b), record).ok;
}

}  // namespace

void report_start_up(Context& ctx, const std::string& where, bool need_flash) {
    const std::string bpath = backup_path();
    // The health check restores a slot from the backup copy when the backup
    // decodes (and carries the slot's MAC), otherwise from the repair.
    Bytes before;
    const bool backup_usable = backup_record(ctx, bpath, &before);
    StartupOutcome o = run_startup(ctx);
    if (need_flash && o.returned && g_cryptotype != 0 && g_cryptotype != 1 && g_cryptotype != 2 &&
        !has_identity_area(ctx)) {
        throw Failure(std::string(kNoFlash) + ": start-up ran and loaded no record");
    }
    const bool backup = file_exists(ctx.path(bpath));
    // A backup that this start could not save stays behind as it was: only
    // one that holds the record loaded counts as saved.
    bool backup_current = false;
    if (backup && o.returned && g_cryptotype == 2) {
        Bytes rec;
        backup_current = backup_record(ctx, bpath, &rec) && rec.size() == kRecordSize &&
                         std::memcmp(rec.data(), g_hwid.bytes, kRecordSize) == 0;
    }
    const char* backup_text = !backup          ? "none"
                              : backup_current ? "present, holds the record loaded"
                              : g_cryptotype == 2
                                  ? "present, but not the record loaded: this start could not save it"
                                  : "present";
    std::string reboot =
        !o.returned     ? "yes: start-up migrated the MAC, burned it and restarted the board"
        : o.reboots > 0 ? (backup_usable ? "yes: the record did not load; the health check wrote the backup "
                                           "copy's record back into the slot and asked for a restart"
                                         : "yes: the record did not load; the health check rebuilt it from "
                                           "the damaged image, rewrote the slot and asked for a restart")
                        : "no";
    std::string banner;
    if (o.returned) banner = captured(Context{}, [] { show_dvr_info(); });
    if (ctx.json) {
        Json j{
            {"board", where},   {"returned", o.returned}, {"reboot_requested", !o.returned || o.reboots > 0},
            {"reboot", reboot}, {"backup", backup},       {"backup_current", backup_current}};
        if (o.returned) {
            j["storage"] = {{"kind", g_cryptotype}, {"name", storage_kind_name(g_cryptotype)}};
            j["banner"] = lines_of(banner);
            j["summaries"] = summaries_json(ctx);
        }
        print_json(j);
        return;
    }
    std::printf("start-up (dvr_info_init) on %s\n", where.c_str());
    if (o.returned) {
        std::printf("  storage kind:     %d, %s\n", g_cryptotype, storage_kind_name(g_cryptotype).c_str());
    }
    std::printf("  reboot requested: %s\n", reboot.c_str());
    std::printf("  backup copy:      %s\n", backup_text);
    if (!o.returned) return;
    std::printf("\n%s", banner.c_str());
    print_summaries(ctx);
}

namespace {

void add_start_up(Cli& cli) {
    auto* c = cli.app.add_subcommand(
        "start-up", "run start-up (dvr_info_init) as the host does at boot; it may rewrite the slot");
    c->footer(
        "Start-up loads the record, keeps the backup copy in line, and rewrites a slot that does not\n"
        "load (from the backup copy or the repair) and asks for a restart; a MAC of the retired block\n"
        "is migrated, burned and the board restarted. 'show' and 'get' never run it.");
    Context& ctx = cli.ctx;
    cli.on(c, [&ctx] {
        ctx.open_board();
        report_start_up(ctx, ctx.on_sim() ? ctx.board_dir : "this board", true);
    });
}

const CommandTable start_up_table(15, add_start_up);

}  // namespace

}  // namespace varnik::tool
