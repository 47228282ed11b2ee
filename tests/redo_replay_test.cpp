// SPDX-License-Identifier: MIT
// The write-ahead copy under faults: what the replay decides for each state
// of the block and of the copy, and a flash fault paired with a fault of the
// configuration filesystem (a read error, a full or read-only filesystem, a
// failed removal), each of which once lost a burn that had answered 0 or
// stored one that had answered -1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/image.h"
#include "flash/redo.h"
#include "flash/slot_writer.h"
#include "sandbox/sim_board.h"
#include "support/board_paths.h"
#include "support/flash_helpers.h"
#include "varnik/varnik.h"

namespace {

using Bytes = std::vector<uint8_t>;
using varnik::flash::decide_replay;
using varnik::flash::RedoCopy;
using varnik::flash::RedoState;
using varnik::flash::Replay;
using varnik::flash::ReplayInput;
using varnik::sandbox::BoardBuilder;
using varnik::sandbox::ConfigFs;
using varnik::sandbox::FileOp;
using varnik::sandbox::Medium;
using varnik::sandbox::Op;
using varnik::sandbox::SimBoard;
using varnik::testing::captured;
using varnik::testing::kRedoPath;
using varnik::testing::pattern_record;

constexpr uint32_t kBlock = 0x10000;  // the NOR board's identity block: 0x20000 on /dev/mtd0
constexpr uint64_t kBlockStart = 0x20000;
constexpr uint32_t kAreaBegin = kBlock - 2048;
constexpr uint32_t kImageAt = kBlock - 1024;
constexpr uint32_t kExtAt = kBlock - 1920;
const char* const kKept = "/mnt/mtd/Config/__hwidredo.kept";

// Another writer's data in the rest of the block: a boot environment, with
// an erased stretch at its end.
Bytes environment(uint8_t variant) {
    Bytes b(kAreaBegin, 0xFF);
    // NUL-separated, as an environment is stored.
    const std::string text =
        "bootcmd=run boot" + std::to_string(variant) + std::string("\0bootdelay=1\0ethact=eth0\0", 25);
    for (size_t i = 0; i < 0x9000; ++i) b[i] = static_cast<uint8_t>(text[i % text.size()] ^ (i >> 10));
    return b;
}

// A whole identity block: environment, extended slot, record image.
Bytes block_with(const std::array<uint8_t, 128>& rec, uint8_t env = 1, uint8_t ext = 0) {
    Bytes b = environment(env);
    b.resize(kBlock, 0xFF);
    for (size_t i = 0; i < 896; ++i) b[kExtAt + i] = static_cast<uint8_t>(ext + i);
    EXPECT_EQ(CryptoEncryptFlashData(rec.data(), b.data() + kImageAt), 0);
    return b;
}

std::array<uint8_t, 128> with_field(uint8_t seed, uint8_t field_byte) {
    auto r = pattern_record(seed);
    r[122] = field_byte;  // field 213; the MAC stays
    return r;
}

// A copy as the writer makes it, read back through the loader.
struct Copy {
    Bytes file;
    RedoCopy copy;
};
void make_copy(const Bytes& old_block, const Bytes& new_block, Copy& out, SimBoard& b) {
    const auto h = varnik::flash::make_redo_header("/dev/mtd0", kBlockStart, kBlock, kAreaBegin, kBlock,
                                                   old_block.data(), new_block.data());
    ASSERT_EQ(varnik::flash::save_redo(h, old_block.data() + kAreaBegin, new_block.data()), 0);
    ASSERT_EQ(varnik::flash::load_redo(kBlock, out.copy), RedoState::ok);
    b.remove_file(kRedoPath);
}

Bytes erase_pages(Bytes b, const std::vector<int>& fate, const Bytes& garbage) {
    // Each 512-byte page: 0 as it was, 1 erased, 2 garbage.
    const auto page = [](size_t p) { return static_cast<std::ptrdiff_t>(p * 512); };
    for (size_t p = 0; p < b.size() / 512; ++p) {
        const int f = fate[p % fate.size()];
        if (f == 1) std::fill(b.begin() + page(p), b.begin() + page(p + 1), 0xFF);
        if (f == 2) std::copy(garbage.begin() + page(p), garbage.begin() + page(p + 1), b.begin() + page(p));
    }
    return b;
}

}  // namespace

// The replay decision, as a table: block state x copy state.
TEST(RedoReplay, DecisionTable) {
    auto board = BoardBuilder(Medium::nor).build();
    const Bytes old_block = block_with(with_field(20, 1));
    const Bytes new_block = block_with(with_field(20, 2));
    const Bytes later = block_with(with_field(20, 3));  // a later burn of this board
    const Bytes other_board = block_with(pattern_record(40));
    const Bytes other_new = block_with(pattern_record(41));
    Bytes garbage(kBlock);  // what an interrupted erase leaves in a page
    std::mt19937 rnd(7);
    for (auto& g : garbage) g = static_cast<uint8_t>(rnd());

    Copy ours, foreign, ext_only, planted_image, planted;
    make_copy(old_block, new_block, ours, *board);
    make_copy(other_board, other_new, foreign, *board);
    Bytes ext_new = old_block;
    ext_new[kExtAt] ^= 0x5A;
    make_copy(old_block, ext_new, ext_only, *board);
    Bytes bad_image = new_block;
    bad_image[kImageAt + 100] ^= 1;
    make_copy(old_block, bad_image, planted_image, *board);

    Bytes cut_program = new_block;  // erased, then programmed up to 0x8100
    std::fill(cut_program.begin() + 0x8100, cut_program.end(), 0xFF);
    for (size_t i = 0x8000; i < 0x8100; ++i) cut_program[i] |= static_cast<uint8_t>(garbage[i]);
    Bytes landed_then_env = new_block;  // a boot loader saved its environment after the landing
    std::copy_n(environment(7).begin(), kAreaBegin, landed_then_env.begin());
    Bytes env_then_cut = old_block;  // ... before the erase: the area is still the old one
    std::copy_n(environment(7).begin(), kAreaBegin, env_then_cut.begin());
    Bytes shorter_env = landed_then_env;  // ... and left a blank cell where ours held data
    std::fill(shorter_env.begin() + 0x8800, shorter_env.begin() + 0x8A00, 0xFF);
    // A copy planted over an intact block with another rest, and a blank cell
    // of the block under its data: only that cell may change outside the area.
    Bytes planted_rest = new_block;
    std::copy_n(environment(8).begin(), kAreaBegin, planted_rest.begin());
    Bytes intact_blank = old_block;
    std::fill(intact_blank.begin() + 0x8800, intact_blank.begin() + 0x8A00, 0xFF);
    Bytes planted_result = intact_blank;
    std::copy(planted_rest.begin() + 0x8800, planted_rest.begin() + 0x8A00, planted_result.begin() + 0x8800);
    std::copy(planted_rest.begin() + kAreaBegin, planted_rest.end(), planted_result.begin() + kAreaBegin);
    make_copy(old_block, planted_rest, planted, *board);
    Bytes damaged_own = old_block;
    damaged_own[kImageAt + 300] ^= 0x10;
    Bytes blank_area = old_block;
    std::fill(blank_area.begin() + kAreaBegin, blank_area.end(), 0xFF);

    Bytes env_with_area = env_then_cut;
    std::copy(new_block.begin() + kAreaBegin, new_block.end(), env_with_area.begin() + kAreaBegin);

    struct Case {
        const char* what;
        const Bytes& now;
        const RedoCopy& copy;
        Replay verdict;
        const Bytes* target;
    } cases[] = {
        {"old block: cut before the erase", old_block, ours.copy, Replay::write, &new_block},
        {"new block: cut before the removal", new_block, ours.copy, Replay::landed, nullptr},
        {"erased: cut after the erase", Bytes(kBlock, 0xFF), ours.copy, Replay::write, &new_block},
        {"cut in the program", cut_program, ours.copy, Replay::write, &new_block},
        {"interrupted erase", erase_pages(old_block, {0, 1, 2, 1, 0, 2}, garbage), ours.copy, Replay::write,
         &new_block},
        {"interrupted erase, area untouched", erase_pages(old_block, {1, 2}, garbage), ours.copy,
         Replay::write, &new_block},
        {"interrupted erase that left no page erased", erase_pages(old_block, {0, 2}, garbage), ours.copy,
         Replay::write, &new_block},
        {"environment saved after the landing", landed_then_env, ours.copy, Replay::landed, nullptr},
        {"environment saved before the erase", env_then_cut, ours.copy, Replay::write, &env_with_area},
        {"a shorter environment saved after the landing", shorter_env, ours.copy, Replay::landed, nullptr},
        {"a planted copy over an intact block with a blank cell", intact_blank, planted.copy, Replay::write,
         &planted_result},
        {"a later burn of this board", later, ours.copy, Replay::keep, nullptr},
        {"another board's copy over a damaged record", damaged_own, foreign.copy, Replay::keep, nullptr},
        {"another board's copy over a record", old_block, foreign.copy, Replay::keep, nullptr},
        {"an extended-slot write over the old block", old_block, ext_only.copy, Replay::write, &ext_new},
        {"a copy whose new image does not decode", old_block, planted_image.copy, Replay::keep, nullptr},
        {"blank area under the copy: cut after programming the rest", blank_area, ours.copy, Replay::write,
         &new_block},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes target(kBlock, 0);
        const char* why = nullptr;
        const ReplayInput in{&c.copy, c.now.data(), true, false};
        EXPECT_EQ(decide_replay(in, target.data(), &why), c.verdict) << why;
        if (c.target != nullptr) {
            EXPECT_TRUE(target == *c.target);
        }
    }
}

// eMMC writes sectors without an erase: a torn sector holds bytes of the old
// and the new block; nothing else is a trace.
TEST(RedoReplay, DecisionOnABlockDevice) {
    auto board = BoardBuilder(Medium::nor).build();
    const Bytes old_block = block_with(with_field(20, 1));
    const Bytes new_block = block_with(with_field(20, 2));
    Copy ours;
    make_copy(old_block, new_block, ours, *board);
    Bytes torn = old_block;
    for (size_t i = kImageAt; i < kBlock; i += 2) torn[i] = new_block[i];
    Bytes garbage = old_block;
    for (size_t i = kImageAt; i < kImageAt + 512; ++i) garbage[i] = static_cast<uint8_t>(i * 13);
    // A MAC burn cut inside the sector that holds both MAC copies, each byte
    // of them the old or the new one's alike: the copies agree on a MAC
    // that is neither, and it is still our own write.
    auto new_mac_rec = with_field(20, 2);
    for (size_t i = 4; i < 10; ++i) new_mac_rec[i] = static_cast<uint8_t>(0xA0 + i);
    const Bytes new_mac_block = block_with(new_mac_rec);
    Copy mac_burn;
    make_copy(old_block, new_mac_block, mac_burn, *board);
    Bytes torn_mac = old_block;
    for (size_t i = 0; i < varnik::codec::kMacSize; i += 2) {
        for (size_t at : {varnik::codec::stored_data_pos(0, varnik::codec::kMacOffset + i),
                          varnik::codec::or_pos(0, varnik::codec::kMacOffset + i)})
            torn_mac[kImageAt + at] = new_mac_block[kImageAt + at];
    }
    uint8_t m1[6], m2[6], old_mac[6], new_mac[6];
    varnik::codec::image_mac(torn_mac.data() + kImageAt, m1);
    varnik::codec::image_mac2(torn_mac.data() + kImageAt, m2);
    varnik::codec::image_mac(old_block.data() + kImageAt, old_mac);
    varnik::codec::image_mac(new_mac_block.data() + kImageAt, new_mac);
    ASSERT_TRUE(std::memcmp(m1, m2, 6) == 0 && std::memcmp(m1, old_mac, 6) != 0 &&
                std::memcmp(m1, new_mac, 6) != 0);
    struct Case {
        const char* what;
        Bytes now;
        Replay verdict;
    } cases[] = {
        {"old", old_block, Replay::write},
        {"new", new_block, Replay::landed},
        {"torn sectors", torn, Replay::write},
        {"a sector neither old nor new", garbage, Replay::keep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes target(kBlock, 0);
        const char* why = nullptr;
        const ReplayInput in{&ours.copy, c.now.data(), false, false};
        EXPECT_EQ(decide_replay(in, target.data(), &why), c.verdict);
        if (c.verdict == Replay::write) {
            EXPECT_TRUE(target == new_block);
        }
    }
    Bytes target(kBlock, 0);
    const char* why = nullptr;
    const ReplayInput in{&mac_burn.copy, torn_mac.data(), false, false};
    EXPECT_EQ(decide_replay(in, target.data(), &why), Replay::write) << why;
    EXPECT_TRUE(target == new_mac_block);
}

namespace {

// A NOR board whose identity block holds old_block.
std::unique_ptr<SimBoard> board_with(const Bytes& block) {
    auto b = BoardBuilder(Medium::nor).build();
    b->raw_write("/dev/mtd0", kBlockStart, block);
    return b;
}

Bytes flash_block(const SimBoard& b) { return b.raw_read("/dev/mtd0", kBlockStart, kBlock); }

int write_record(const std::array<uint8_t, 128>& rec) {
    int rc = -2;
    captured([&] { rc = SetHWIDToKQmtd(rec.data(), 128); });
    return rc;
}
int replay() {
    int rc = -2;
    captured([&] { rc = varnik::flash::replay_write_ahead(); });
    return rc;
}
size_t erases(const SimBoard& b) {
    size_t n = 0;
    for (auto& e : b.ioctls()) n += e.request == varnik::sandbox::kMemErase64;
    return n;
}

}  // namespace

// A read error of the copy is no tear: the copy stays, the call fails, and
// the next start completes it.
TEST(RedoReplay, ReadErrorKeepsTheCopy) {
    const Bytes old_block = block_with(with_field(20, 1));
    const Bytes new_block = block_with(with_field(20, 2));
    auto b = board_with(Bytes(kBlock, 0xFF));  // cut after the erase
    const auto h = varnik::flash::make_redo_header("/dev/mtd0", kBlockStart, kBlock, kAreaBegin, kBlock,
                                                   old_block.data(), new_block.data());
    ASSERT_EQ(varnik::flash::save_redo(h, old_block.data() + kAreaBegin, new_block.data()), 0);
    b->fail_next_file(FileOp::read, EIO, 2);
    EXPECT_EQ(replay(), -1);
    EXPECT_TRUE(b->exists(kRedoPath));
    b->fail_next_file(FileOp::read, EIO, 1);  // no writer goes past it either
    EXPECT_EQ(write_record(with_field(20, 9)), -1);
    EXPECT_EQ(flash_block(*b), Bytes(kBlock, 0xFF));
    EXPECT_EQ(replay(), 0);
    EXPECT_TRUE(flash_block(*b) == new_block);
    EXPECT_FALSE(b->exists(kRedoPath));
}

// A copy that cannot be removed after its write landed stays harmless: the
// next write refuses unless its own copy replaces it, and no start writes
// it over what came later.
TEST(RedoReplay, ACopyThatCannotBeRemovedNeverUndoesALaterWrite) {
    auto b = board_with(block_with(with_field(20, 1)));
    b->fail_next_file(FileOp::remove, EROFS);
    EXPECT_EQ(write_record(with_field(20, 2)), 0);  // stored; its copy stays
    ASSERT_TRUE(b->exists(kRedoPath));
    const Bytes burn1 = flash_block(*b);

    b->set_config_fs(ConfigFs::read_only);
    EXPECT_EQ(write_record(with_field(20, 3)), -1);  // neither removes nor replaces the copy
    EXPECT_TRUE(flash_block(*b) == burn1);
    EXPECT_EQ(replay(), 0);
    EXPECT_TRUE(flash_block(*b) == burn1);

    b->set_config_fs(ConfigFs::ok);
    EXPECT_EQ(write_record(with_field(20, 3)), 0);  // removes it first
    EXPECT_FALSE(b->exists(kRedoPath));
    const Bytes burn2 = flash_block(*b);
    EXPECT_NE(burn2, burn1);
    EXPECT_EQ(replay(), 0);
    EXPECT_TRUE(flash_block(*b) == burn2);

    // The same with a removal that fails only once: the next write's own
    // copy replaces the left-over one.
    b->fail_next_file(FileOp::remove, EIO);
    EXPECT_EQ(write_record(with_field(20, 4)), 0);
    b->fail_next_file(FileOp::remove, EIO);
    EXPECT_EQ(write_record(with_field(20, 5)), 0);
    EXPECT_FALSE(b->exists(kRedoPath));
    EXPECT_EQ(b->overprogrammed_bytes(), 0u);
}

// Program and retry fail, and the roll-back's copy of the old block finds no
// room: the copy of the new block goes, the old block stands, and no start
// writes the new one after -1 was answered.
TEST(RedoReplay, AFailedWriteLeavesNoCopyOfItsNewBlock) {
    const Bytes old_block = block_with(with_field(20, 1));
    auto b = board_with(old_block);
    b->fail_next(Op::write, EIO, 2);
    b->fail_next_file(FileOp::write, ENOSPC, 1, 1);  // the first copy is saved, the roll-back's is not
    EXPECT_EQ(write_record(with_field(20, 2)), -1);
    EXPECT_TRUE(flash_block(*b) == old_block);
    EXPECT_FALSE(b->exists(kRedoPath));
    EXPECT_EQ(replay(), 0);
    EXPECT_TRUE(flash_block(*b) == old_block);
}

// A copy whose write fails at every start is kept aside after three, not
// erased and programmed again at every start; and a bit that reads back
// wrong every time leaves no copy that every start writes again.
TEST(RedoReplay, ACopyThatNeverCompletesIsKeptAside) {
    const Bytes old_block = block_with(with_field(20, 1));
    const Bytes new_block = block_with(with_field(20, 2));
    {
        auto b = board_with(Bytes(kBlock, 0xFF));
        const auto h = varnik::flash::make_redo_header("/dev/mtd0", kBlockStart, kBlock, kAreaBegin, kBlock,
                                                       old_block.data(), new_block.data());
        ASSERT_EQ(varnik::flash::save_redo(h, old_block.data() + kAreaBegin, new_block.data()), 0);
        for (int start = 1; start <= 3; ++start) {
            SCOPED_TRACE(start);
            EXPECT_TRUE(b->exists(kRedoPath));
            b->fail_next(Op::write, EIO, 2);
            EXPECT_EQ(replay(), -1);
        }
        EXPECT_FALSE(b->exists(kRedoPath));
        EXPECT_TRUE(b->exists(kKept));
        b->clear_journal();
        EXPECT_EQ(replay(), 0);
        EXPECT_EQ(erases(*b), 0u);
    }
    auto b = board_with(old_block);
    b->flip_bits(varnik::sandbox::FlipMode::on_read, "/dev/mtd0", kBlockStart + kImageAt + 10, 1, 0x04);
    EXPECT_EQ(write_record(with_field(20, 2)), -1);
    for (int start = 0; start < 3; ++start) replay();
    EXPECT_FALSE(b->exists(kRedoPath));
    b->clear_journal();
    EXPECT_EQ(replay(), 0);
    EXPECT_EQ(erases(*b), 0u);
}

// A stale copy of this board's own earlier cut, found after a later burn:
// it changes nothing.
TEST(RedoReplay, AStaleCopyOfThisBoardChangesNothing) {
    const Bytes r0 = block_with(with_field(20, 1));
    const Bytes r1 = block_with(with_field(20, 2));
    const Bytes r2 = block_with(with_field(20, 3));
    auto b = board_with(r2);
    const auto h = varnik::flash::make_redo_header("/dev/mtd0", kBlockStart, kBlock, kAreaBegin, kBlock,
                                                   r0.data(), r1.data());
    ASSERT_EQ(varnik::flash::save_redo(h, r0.data() + kAreaBegin, r1.data()), 0);
    varnik::testing::Output o = captured([] { EXPECT_EQ(varnik::flash::replay_write_ahead(), 0); });
    EXPECT_NE(o.err.find(varnik::testing::stderr_line(
                  "crypto", 1124, "redo copy kept aside: the block holds another record")),
              std::string::npos)
        << o.err;
    EXPECT_TRUE(flash_block(*b) == r2);
    EXPECT_FALSE(b->exists(kRedoPath));
    EXPECT_TRUE(b->exists(kKept));
}

// A planted copy that names the board's own old area can change that area
// and nothing else; one that does not changes nothing.
TEST(RedoReplay, APlantedCopyChangesAtMostTheArea) {
    const Bytes board_block = block_with(with_field(20, 1));
    Bytes evil = block_with(pattern_record(66), 9);  // another MAC, another boot command
    struct Case {
        const char* what;
        Bytes old_area_from;
        bool area_changes;
    } cases[] = {{"the board's own old area", board_block, true},
                 {"another old area", block_with(pattern_record(67)), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = board_with(board_block);
        const auto h = varnik::flash::make_redo_header("/dev/mtd0", kBlockStart, kBlock, kAreaBegin, kBlock,
                                                       c.old_area_from.data(), evil.data());
        ASSERT_EQ(varnik::flash::save_redo(h, c.old_area_from.data() + kAreaBegin, evil.data()), 0);
        replay();
        const Bytes now = flash_block(*b);
        EXPECT_TRUE(std::equal(now.begin(), now.begin() + kAreaBegin, board_block.begin()));
        EXPECT_EQ(std::equal(now.begin() + kAreaBegin, now.end(), evil.begin() + kAreaBegin), c.area_changes);
        EXPECT_EQ(b->overprogrammed_bytes(), 0u);
    }
}

// A link at the copy's path is never followed.
TEST(RedoReplay, ALinkAtTheCopysPathIsNotFollowed) {
    const Bytes old_block = block_with(with_field(20, 1));
    const Bytes new_block = block_with(with_field(20, 2));
    auto b = board_with(old_block);
    const auto h = varnik::flash::make_redo_header("/dev/mtd0", kBlockStart, kBlock, kAreaBegin, kBlock,
                                                   old_block.data(), new_block.data());
    ASSERT_EQ(varnik::flash::save_redo(h, old_block.data() + kAreaBegin, new_block.data()), 0);
    const std::string real = b->path(kRedoPath);
    ASSERT_EQ(::rename(real.c_str(), (real + ".target").c_str()), 0);
    ASSERT_EQ(::symlink((real + ".target").c_str(), real.c_str()), 0);
    EXPECT_EQ(replay(), 0);
    EXPECT_TRUE(flash_block(*b) == old_block);
    EXPECT_EQ(::access((real + ".target").c_str(), F_OK), 0);
}

// A write's copy is created under the name that the last write's removal
// freed without a sync. Cut anywhere in the save, the block ends as the last
// burn left it (the copy cut short and removed unread, lost, or the last
// burn's own copy back, which has landed) or, with the whole copy at the
// name, as the new burn; a cut after the new burn answered 0 keeps it.
TEST(RedoReplay, ACopyCutWhileCreatedNeverBringsBackAnOlderBlock) {
    const Bytes r0 = block_with(with_field(20, 1));
    const auto rec1 = with_field(20, 2), rec2 = with_field(20, 3);
    // The record the block's image holds (its filler is random).
    auto record_of = [](const Bytes& block) {
        std::array<uint8_t, 128> out{};
        int rc = -1;
        captured([&] { rc = CryptoDecryptFlashData(block.data() + kImageAt, out.data()); });
        EXPECT_EQ(rc, 0);
        return out;
    };
    auto at = [](uint64_t n) { return [n](SimBoard& b) { b.cut_power_at_file_step(n); }; };
    struct Case {
        const char* what;
        std::function<void(SimBoard&)> arm;
        bool ends_new;
    } cases[] = {
        // File steps of the second burn: the look for a left-over copy, then
        // create, write, fsync, directory sync; the removal after the block.
        {"before the create", at(1), false},
        {"before the write", at(2), false},
        {"in the write, header whole", [](SimBoard& b) { b.cut_power_after_file_bytes(200); }, false},
        {"before the fsync", at(3), true},
        {"before the directory sync", at(4), false},
        {"before the removal", at(5), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = board_with(r0);
        ASSERT_EQ(write_record(rec1), 0);  // its copy's removal is not synced
        ASSERT_TRUE(record_of(flash_block(*b)) == rec1);
        c.arm(*b);
        const int rc = write_record(rec2);
        if (b->powered()) {
            EXPECT_EQ(rc, 0);
        }
        b->restart();
        EXPECT_EQ(replay(), 0);
        for (int start = 0; start < 2; ++start) {  // and it stays so
            const Bytes now = flash_block(*b);
            EXPECT_TRUE(record_of(now) == (c.ends_new ? rec2 : rec1)) << start;
            EXPECT_TRUE(std::equal(r0.begin(), r0.begin() + kAreaBegin, now.begin())) << start;
            EXPECT_FALSE(b->exists(kRedoPath)) << start;
            EXPECT_EQ(replay(), 0);
        }
        EXPECT_EQ(b->overprogrammed_bytes(), 0u);
    }
}

// Something the writer could not remove stands at the copy's name (a link):
// the copy is not created through it but replaced over it, atomically, and
// the link's target is never touched.
TEST(RedoReplay, ACopyNameThatIsNotFreeIsReplacedNotFollowed) {
    auto b = board_with(block_with(with_field(20, 1)));
    const char* const target = "/mnt/mtd/Config/target";
    b->write_file(target, "keep");
    const std::string real = b->path(kRedoPath);
    ASSERT_EQ(::symlink(b->path(target).c_str(), real.c_str()), 0);
    b->fail_next_file(FileOp::remove, EIO);  // the link stays
    const uint64_t renames = b->file_steps(FileOp::rename);
    EXPECT_EQ(write_record(with_field(20, 2)), 0);
    EXPECT_EQ(b->file_steps(FileOp::rename) - renames, 1u);
    EXPECT_EQ(b->read_file(target), "keep");
    struct stat st {};
    EXPECT_NE(::lstat(real.c_str(), &st), 0);  // the copy went after the write
    EXPECT_EQ(replay(), 0);
    EXPECT_EQ(b->read_file(target), "keep");
}
