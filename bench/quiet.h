// SPDX-License-Identifier: MIT
// Standard output and standard error to /dev/null while an object lives:
// the library's log lines would otherwise be timed with it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace varnik::bench {

class Quiet {
public:
    Quiet() {
        std::fflush(nullptr);
        out_ = dup(1);
        err_ = dup(2);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~Quiet() {
        std::fflush(nullptr);
        dup2(out_, 1);
        dup2(err_, 2);
        close(out_);
        close(err_);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    int out_, err_;
};

}  // namespace varnik::bench
