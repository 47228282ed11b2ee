// show, get, and start-up as the tool runs it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace varnik::tool {

namespace {

constexpr int kMaxRestarts = 3;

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
    std::fflush(stdout);
    std::fflush(stderr);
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
                      {"ident", hex(b.ident, 6)},
                      {"field12_13", uint32_t{b.field12_13}},
                      {"oem_id", uint32_t{b.oem_id}},
                      {"field213", uint32_t{b.field213}},
                      {"field214", uint32_t{b.field214}},
                      {"oem_mac", mac_text(b.oem_mac)},
                      {"field36", b.field36}};
    j["ex_burn_info"] = {{"result", rx},
                         {"oem_mac", mac_text(x.oem_mac)},
                         {"ext", hex(x.ext, 11)},
                         {"ident", hex(x.ident, 6)}};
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

struct Loaded {
    std::string source;  // words for the header line
    int32_t kind = -1;
    bool image = false;
    std::vector<std::string> notes;
};

// Brings the working copy to what is to be shown: the record of an image
// file, or what the board answers after start-up.
Loaded load(Context& ctx, const Source& src) {
    Loaded l;
    if (!src.image.empty()) {
        Bytes file = read_file(src.image);
        if (file.size() != kImageSize) {
            throw Failure(src.image + ": " + std::to_string(file.size()) + " bytes; a record image is 1024");
        }
        Bytes image = src.backup ? from_backup(file) : file;
        Bytes record;
        Verdict v = check_image(ctx, image, &record);
        if (!v.ok && v.check != "magic")
            throw Failure(src.image + ": the image does not decode: " + v.reason);
        if (!v.ok) l.notes.push_back(v.reason);
        use_record(record.data());
        // Summaries answer as the board would with this record loaded from flash.
        HWID_INFO info;
        std::memset(&info, 0, sizeof info);
        std::memcpy(info.hwinfo.bytes, record.data(), kRecordSize);
        info.cryptotype = 2;
        CryptoSetHWIDInfo(&info);
        l.source = (src.backup ? "backup copy " : "record image ") + src.image;
        l.kind = 2;
        l.image = true;
        return l;
    }
    ctx.open_board();
    l.source = ctx.on_sim() ? "simulated board " + ctx.board_dir : "this board";
    for (int i = 0;; ++i) {
        StartupOutcome o = run_startup(ctx);
        if (o.reboots > 0 && o.returned) {
            l.notes.push_back("start-up rewrote the record image slot and asked for a restart");
        }
        if (o.returned) break;
        l.notes.push_back("start-up migrated the MAC, burned it and restarted the board; started again");
        if (i + 1 == kMaxRestarts)
            throw Failure("start-up restarted the board " + std::to_string(kMaxRestarts) + " times");
    }
    l.kind = g_cryptotype;
    return l;
}

void output(const Context& ctx, const Loaded& l, const std::vector<Answer>& answers, bool with_summaries) {
    if (ctx.json) {
        Json j;
        j["source"] = l.source;
        j["storage"] = {{"kind", l.kind}, {"name", l.image ? "image file" : storage_kind_name(l.kind)}};
        if (!l.notes.empty()) j["notes"] = l.notes;
        j["fields"] = answers_json(answers);
        if (with_summaries) {
            j["record"] = hex(g_dvr_hwinfo.bytes, kRecordSize, '\0');
            j["summaries"] = summaries_json(ctx);
        }
        std::printf("%s\n", j.dump(2).c_str());
        return;
    }
    for (const auto& n : l.notes) std::fprintf(stderr, "varnik: note: %s\n", n.c_str());
    if (with_summaries) {
        std::printf("%s\nstorage kind: %s\n\n", l.source.c_str(),
                    l.image ? "image file"
                            : (std::to_string(l.kind) + " (" + storage_kind_name(l.kind) + ")").c_str());
    }
    print_answers(answers);
    if (with_summaries) print_summaries(ctx);
}

}  // namespace

void cmd_show(Context& ctx, const Source& src) {
    Loaded l = load(ctx, src);
    output(ctx, l, ask_all(ctx, every_field()), true);
}

void cmd_get(Context& ctx, const Source& src, const std::vector<std::string>& keys) {
    std::vector<const FieldInfo*> list;
    for (const auto& k : keys) {
        const FieldInfo* f = find_field(k);
        if (f == nullptr) {
            throw UsageError("no field '" + k +
                             "' (give a command code such as 66, or a name such as mac; "
                             "'varnik show' lists them)");
        }
        list.push_back(f);
    }
    Loaded l = load(ctx, src);
    output(ctx, l, ask_all(ctx, list), false);
}

}  // namespace varnik::tool
