// A PostgreSQL server of the test program's own: a cluster in a temporary folder, made by initdb
// and run by pg_ctl as an unprivileged user (as root: nobody), listening only on a Unix socket in
// that folder. Started on first use, stopped and removed when the program ends, however the tests
// went; each test asks for a fresh database.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

namespace console {

class TestPostgres {
public:
    static TestPostgres& Get()
    {
        static TestPostgres server;
        return server;
    }

    bool FreshDatabase(std::string& name, std::string& error)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_ && !Start(error)) return false;
        if (!started_) {
            error = startError_;
            return false;
        }
        name = "t" + std::to_string(++databases_);
        if (!Run(Bin("psql") + " -q -h " + folder_ + " -U postgres -d postgres -c 'CREATE DATABASE " + name +
                 "'")) {
            error = "cannot create database " + name;
            return false;
        }
        return true;
    }
    std::string ConnInfo(const std::string& database) const
    {
        return "host=" + folder_ + " user=postgres dbname=" + database;
    }
    // pg_ctl restart with the mode given (fast: sessions ended cleanly; immediate: as after a crash).
    bool Restart(const std::string& mode)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_ &&
               Run(AsOwner(Bin("pg_ctl") + " -D " + folder_ + "/data -l " + folder_ + "/log -m " + mode +
                           " -w -o \"-k " + folder_ + " -c listen_addresses='' -c fsync=off\" restart"));
    }

    ~TestPostgres()
    {
        if (folder_.empty()) return;
        if (started_) Run(AsOwner(Bin("pg_ctl") + " -D " + folder_ + "/data -m immediate -w stop"));
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    static std::string Bin(const std::string& program) { return "/usr/lib/postgresql/15/bin/" + program; }
    static bool Run(const std::string& command)
    {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    std::string AsOwner(const std::string& command) const
    {
        return geteuid() == 0 ? "runuser -u nobody -- " + command : command;
    }

    bool Start(std::string& error)
    {
        if (tried_) {
            error = startError_;
            return false;
        }
        tried_ = true;
        char pattern[] = "/tmp/console-pg-XXXXXX";
        if (!mkdtemp(pattern)) {
            startError_ = error = "cannot make a temporary folder";
            return false;
        }
        folder_ = pattern;
        if (geteuid() == 0 && !Run("chown nobody " + folder_)) {
            startError_ = error = "cannot give " + folder_ + " to nobody";
            return false;
        }
        if (!Run(AsOwner(Bin("initdb") + " -A trust -U postgres -E UTF8 --locale=C -D " + folder_ +
                         "/data"))) {
            startError_ = error = "initdb failed in " + folder_;
            return false;
        }
        if (!Run(AsOwner(Bin("pg_ctl") + " -D " + folder_ + "/data -l " + folder_ + "/log -w -o \"-k " +
                         folder_ + " -c listen_addresses='' -c fsync=off\" start"))) {
            startError_ = error = "pg_ctl start failed; see " + folder_ + "/log";
            return false;
        }
        started_ = true;
        return true;
    }

    std::mutex mutex_;
    std::string folder_;
    std::string startError_;
    int databases_ = 0;
    bool tried_ = false;
    bool started_ = false;
};

}  // namespace console
