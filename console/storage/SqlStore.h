// The SQL shared by the storage engines: every query and write of the Store interface, written
// once in the SQL both engines understand. An engine supplies Db: its Connection (Prepare with
// ?N parameters, Exec, LastId, Changes, a mutex), Statement (Bind, Step, Run, Int, Real, Text),
// Transaction, and the few words in which the two dialects differ.
//
// Threads and locks: any thread may call the store. A write holds the write connection's mutex
// for its whole transaction; a read holds one reader of the pool (waiting while all are in use);
// the failure log's mutex is a leaf taken under either. Nothing is called back under them except
// ClaimQueued's take, which must not call the store.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include "console/Log.h"
#include "console/Metrics.h"
#include "console/Store.h"

namespace console::sql {

using StoreError = console::StoreError;
// The engine's session with the database was lost (and is opened again on next use).
class SessionLost : public StoreError {
public:
    using StoreError::StoreError;
};

// Failures logged once per interval for each reason: a full disk fails every write, and a line
// for each would fill what is left of it with the log.
class FailureLog {
public:
    // Ten seconds. The same interval spaces the lines of one failure reason and the lines that say
    // the database works again.
    static constexpr std::int64_t kIntervalMs = 10000;
    // Logs the first failure of a reason at once and counts repeats until the interval is over.
    // With one failure a second from second 0, a line is written at 0, seconds 1 to 9 are counted,
    // and the line at 10 says "and 9 more times".
    void Failed(const std::string& reason)
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the early return below, so the recovery line tells of the failures that
        // were not logged as well.
        ++failures_;
        auto it = reasons_.find(reason);
        if (it != reasons_.end() && now - it->second.logged < std::chrono::milliseconds(kIntervalMs)) {
            ++it->second.unlogged;
            return;
        }
        if (it == reasons_.end()) {
            // Clearing invalidates iterators, which does no harm here: it is at the end already
            // and is set again by the emplace. The unlogged counts of the dropped reasons are lost
            // with them.
            if (reasons_.size() >= 32) reasons_.clear();  // bounded; at worst a line more
            it = reasons_.emplace(reason, Seen{}).first;
        }
        std::string text = reason;
        if (it->second.unlogged > 0)
            text += " (and " + std::to_string(it->second.unlogged) + " more times since the last line)";
        LogError("storage", Sanitize(text, 400));
        // The interval runs from the last line written, not from the last failure, so a steady
        // stream of failures still gives a line every ten seconds.
        it->second.logged = now;
        it->second.unlogged = 0;
    }
    // In this class Write calls this and Read does not, so failed reads stay in the count until a
    // write succeeds.
    void Succeeded()
    {
        // The usual case, no failure since the last success, is settled without the mutex. A
        // relaxed load is enough because the count is looked at again under the lock before
        // anything is done with it.
        if (failures_.load(std::memory_order_relaxed) == 0) return;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        // Another thread may have reported the recovery between the first look and the lock;
        // without this second look the line could say "after 0 failures".
        if (failures_ == 0) return;
        // Where some writes fail and others pass (a disk nearly full) this too is said once per
        // interval, and the failures keep their own interval.
        if (now - recovered_ >= std::chrono::milliseconds(kIntervalMs)) {
            LogInfo("storage",
                    "the database works again after " + std::to_string(failures_.load()) + " failures");
            recovered_ = now;
        }
        // Reset even when the line was held back by the interval. The number in a line therefore
        // covers the failures since the last success, not since the last line.
        failures_ = 0;
    }

private:
    // What is known of one reason: when its last line was written, and how many failures have gone
    // unlogged since.
    struct Seen {
        std::chrono::steady_clock::time_point logged{};
        std::int64_t unlogged = 0;
    };
    std::mutex mutex_;
    // Atomic because Succeeded reads it before taking the mutex; it is changed under the mutex.
    std::atomic<std::int64_t> failures_{0};
    std::map<std::string, Seen> reasons_;
    std::chrono::steady_clock::time_point recovered_{};
};

// Read connections handed out one per caller; a caller waits while all are in use.
template <typename Connection>
class ReaderPool {
public:
    // Takes no lock, so the engine must add its connections before any thread leases one. The new
    // connection is free at once, and the reference stays valid as the pool grows because the
    // vector holds pointers.
    Connection& Add()
    {
        all_.push_back(std::make_unique<Connection>());
        free_.push_back(all_.back().get());
        return *all_.back();
    }
    std::size_t Size() const { return all_.size(); }
    // Reaches a connection past the leasing, without a lock or a range check. It suits setting up
    // and closing, while no caller can hold a lease on the same connection.
    Connection& At(std::size_t i) { return *all_[i]; }
    // Holds one connection from construction to destruction. A thread that holds a lease must not
    // ask for a second: if all the others do the same, each waits for a connection that is not
    // coming back.
    class Lease {
    public:
        explicit Lease(ReaderPool& pool) : pool_(pool)
        {
            std::unique_lock<std::mutex> lock(pool_.mutex_);
            // The condition is tested under the lock on every wake, so a spurious wake or a
            // connection taken by a faster caller just leads back to waiting. A pool with no
            // connections would wait for ever.
            pool_.ready_.wait(lock, [this] { return !pool_.free_.empty(); });
            // The connection given back last goes out first, so under light load the same few are
            // used again and again.
            c_ = pool_.free_.back();
            pool_.free_.pop_back();
        }
        ~Lease()
        {
            {
                std::lock_guard<std::mutex> lock(pool_.mutex_);
                // Does not allocate: the list has already had room for every connection, and
                // pop_back keeps that room. The destructor therefore has nothing to throw here.
                pool_.free_.push_back(c_);
            }
            // One connection came back, so one waiter is woken, and after the lock is released so
            // that it need not wait for the mutex as well.
            pool_.ready_.notify_one();
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Connection& operator*() const { return *c_; }

    private:
        ReaderPool& pool_;
        Connection* c_ = nullptr;
    };

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    // Owns the connections; free_ holds plain pointers into it for those not leased at the moment.
    std::vector<std::unique_ptr<Connection>> all_;
    std::vector<Connection*> free_;
};

// Connection::kBegin .. COMMIT, rolled back when the scope is left by an exception.
template <typename Connection>
class ScopedTransaction {
public:
    // If the begin statement throws, the object was never constructed and its destructor does not
    // run, so no ROLLBACK is sent for a transaction that did not start.
    explicit ScopedTransaction(Connection& c) : c_(c) { c_.Exec(Connection::kBegin); }
    ~ScopedTransaction()
    {
        // Any way out of the scope without Commit ends here, an early return as well as an
        // exception.
        if (!done_) {
            try {
                // A failing ROLLBACK is swallowed because the destructor may be running during
                // another exception, and a second one leaving it would end the program. The first
                // error is the one the caller needs.
                c_.Exec("ROLLBACK");
            } catch (...) {
            }
        }
    }
    ScopedTransaction(const ScopedTransaction&) = delete;
    ScopedTransaction& operator=(const ScopedTransaction&) = delete;
    void Commit()
    {
        c_.Exec("COMMIT");
        // Set after COMMIT has succeeded. If COMMIT throws, done_ is still false and the
        // destructor rolls the transaction back.
        done_ = true;
    }

private:
    Connection& c_;
    bool done_ = false;
};

// Turns text into a pattern that finds it anywhere, taken literally: 50%_a becomes %50\%\_a%. The
// query must say ESCAPE '\' or the added backslashes would be searched for. Empty text gives %%,
// which filters nothing, so DeviceWhere leaves the condition out instead.
inline std::string LikePattern(const std::string& text)
{
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('%');
    return out;
}

// ReadDevice reads these by position, so a column added, removed or moved here must be changed
// there too. The query must call the devices table d. The open alert count is position 12 for
// ReadDevice but column 13 for SQL, which counts from 1, and ListDevices sorts by that number.
inline const char* const kDeviceColumns =
    "d.id, d.name, d.admitted, d.online, d.holder, d.first_seen, d.last_seen, d.address, d.os_name, "
    "d.processor, "
    "d.cpu, d.memory, (SELECT COUNT(*) FROM alerts a WHERE a.device_id = d.id AND a.closed_at = 0), "
    "d.key_fingerprint, d.offered_fingerprint, CASE WHEN d.name_key IS NULL THEN 0 ELSE 1 END";

// Reads the row the statement stands on, so Step must have returned true before. A device without
// a sample yet carries the column default of -1 for cpu and memory.
template <class S>
Device ReadDevice(const S& s)
{
    Device d;
    d.id = s.Int(0);
    d.name = s.Text(1);
    d.admission = s.Int(2) ? Admission::kAdmitted : Admission::kPending;
    d.online = s.Int(3) != 0;
    d.holder = s.Text(4);
    d.firstSeen = s.Int(5);
    d.lastSeen = s.Int(6);
    d.address = s.Text(7);
    d.osName = s.Text(8);
    d.processor = s.Text(9);
    d.cpu = s.Real(10);
    d.memory = s.Real(11);
    d.openAlerts = static_cast<int>(s.Int(12));
    d.keyFingerprint = s.Text(13);
    d.offeredFingerprint = s.Text(14);
    d.nameKeyed = s.Int(15) != 0;
    return d;
}

// Needs actions as a and devices as d, because the device's name is fetched along with the action.
// The order is that of ReadAction, positions 0 to 13.
inline const char* const kActionColumns =
    "a.id, a.device_id, d.name, a.type, a.params, a.state, a.created_by, a.created_at, a.expires_at, "
    "a.sent_at, "
    "a.finished_at, a.answer, a.error, a.batch";

template <class S>
Action ReadAction(const S& s)
{
    Action a;
    a.id = s.Int(0);
    a.deviceId = s.Int(1);
    a.deviceName = s.Text(2);
    a.type = s.Text(3);
    a.params = s.Text(4);
    // A state text this build does not know is read as failed instead of making the whole query
    // throw.
    a.state = ActionStateFromName(s.Text(5)).value_or(ActionState::kFailed);
    a.createdBy = s.Text(6);
    a.createdAt = s.Int(7);
    a.expiresAt = s.Int(8);
    a.sentAt = s.Int(9);
    a.finishedAt = s.Int(10);
    a.answer = s.Text(11);
    a.error = s.Text(12);
    a.batch = s.Text(13);
    return a;
}

// Needs three tables in the query: alerts as al, alert_rules as r and devices as d. ReadAlert
// reads the columns by position.
inline const char* const kAlertColumns =
    "al.id, al.rule_id, r.name, al.device_id, d.name, al.opened_at, al.closed_at, al.detail";

template <class S>
Alert ReadAlert(const S& s)
{
    Alert a;
    a.id = s.Int(0);
    a.ruleId = s.Int(1);
    a.ruleName = s.Text(2);
    a.deviceId = s.Int(3);
    a.deviceName = s.Text(4);
    a.openedAt = s.Int(5);
    a.closedAt = s.Int(6);
    a.detail = s.Text(7);
    return a;
}

// Expects id, name, kind, threshold, count, webhook, enabled, in the order ListRules and GetRule
// both spell out. A kind that is not recognised becomes kOffline.
template <class S>
AlertRule ReadRule(const S& s)
{
    AlertRule r;
    r.id = s.Int(0);
    r.name = s.Text(1);
    r.kind = RuleKindFromName(s.Text(2)).value_or(RuleKind::kOffline);
    r.threshold = s.Real(3);
    r.count = static_cast<int>(s.Int(4));
    r.webhook = s.Text(5);
    r.enabled = s.Int(6) != 0;
    return r;
}

template <class S>
User ReadUser(const S& s)
{
    User u;
    u.id = s.Int(0);
    u.name = s.Text(1);
    // A role text that is not recognised becomes kViewer, so the user can still be read and
    // listed.
    u.role = RoleFromName(s.Text(2)).value_or(Role::kViewer);
    u.passwordHash = s.Text(3);
    u.totpSecret = s.Text(4);
    u.totpEnabled = s.Int(5) != 0;
    u.createdAt = s.Int(6);
    return u;
}

// The column list is written out in GetApiKeyByHash and again in ListApiKeys; both must keep the
// order read here.
template <class S>
ApiKey ReadKey(const S& s)
{
    ApiKey k;
    k.id = s.Int(0);
    k.name = s.Text(1);
    k.userId = s.Int(2);
    k.prefix = s.Text(3);
    k.hash = s.Text(4);
    k.createdAt = s.Int(5);
    k.revokedAt = s.Int(6);
    return k;
}

// An engine derives from this, fills readers_, opens write_ and overrides the two hooks where it
// knows more. Each public method passes a lambda to Read or Write, which supply the connection,
// the locking, the timing and the failure log, so the lambdas hold nothing but SQL and the copying
// of rows. Parameters are numbered, and a number used twice in a statement is bound once.
template <typename Db>
class SqlStore : public Store {
protected:
    using Connection = typename Db::Connection;
    using Statement = typename Db::Statement;
    using Transaction = typename Db::Transaction;

    // A storage failure is not something callers can mend: it is logged (once per interval) and
    // thrown on. Every write first asks the engine whether it may write at all (CheckWritable), so a
    // write the database could not keep is refused rather than acknowledged.
    template <typename F>
    auto Write(F&& f)
    {
        // A plain mutex, so a lambda given to Write must not call another method that writes: the
        // thread would wait for itself. Code shared between writes works on write_ directly, as
        // AlertById does.
        std::lock_guard<std::mutex> lock(write_.mutex);
        // Started after the lock is held, so the time measured is the database's work and not the
        // wait for other writers.
        const ScopedTimer timed(Metrics().databaseWriteSeconds);
        try {
            // Inside the try, so a refusal is logged and thrown on just like a failed statement.
            CheckWritable();
            // A void result cannot be stored in a variable, so that case needs its own branch. In
            // both, success is reported after f has returned, which for a lambda with a
            // Transaction means after its COMMIT.
            if constexpr (std::is_void_v<decltype(f())>) {
                f();
                failures_.Succeeded();
            } else {
                auto result = f();
                failures_.Succeeded();
                return result;
            }
        } catch (const StoreError& e) {
            failures_.Failed(e.what());
            throw;
        }
    }
    template <typename F>
    auto Read(F&& f)
    {
        // Held across both attempts below, so the second one runs on the same connection object.
        // As with writes, the wait for it is not part of the measured time.
        typename ReaderPool<Connection>::Lease read(readers_);
        const ScopedTimer timed(Metrics().databaseReadSeconds);
        try {
            // The lambda may run twice, so it must build its result from scratch inside itself; a
            // vector filled outside would hold the first attempt's rows as well. SessionLost has
            // to be caught before StoreError, its base class, or the retry would not be reached.
            // Write does not retry, since after a lost session it cannot tell whether the change
            // was kept.
            return f(*read);
        } catch (const SessionLost&) {
            // A read is safe to try again, once, on the new session the engine opens.
        } catch (const StoreError& e) {
            // Said the way the cause says it, when the engine knows one (the file is gone).
            const std::string why = ReadProblem();
            // The log gets the same words as the caller. Without a better reason the original
            // exception is rethrown with its own type; with one, a new StoreError carries that
            // text.
            failures_.Failed(why.empty() ? e.what() : why);
            if (why.empty()) throw;
            throw StoreError(why);
        }
        try {
            // A session lost again is caught as a StoreError this time, logged and thrown on, so
            // there is no third attempt.
            return f(*read);
        } catch (const StoreError& e) {
            failures_.Failed(e.what());
            throw;
        }
    }
    // Why reads fail, when the engine can tell more than its error said; empty: it cannot.
    virtual std::string ReadProblem() { return {}; }
    // Throws StoreError when a write must not be tried (the file is gone, another server holds
    // this one's id, ...). Called with the write connection's mutex held.
    virtual void CheckWritable() {}

public:
    // ---- devices
    Device UpsertDevice(const std::string& name, Admission admissionIfNew, std::int64_t now) override
    {
        // Creates the row if the name is new and returns the row either way. For a known device
        // nothing is changed: admissionIfNew and now have no effect, and its last_seen stays as it
        // was.
        return Write([&] {
            write_
                .Prepare(
                    "INSERT INTO devices(name, admitted, first_seen, last_seen) VALUES(?1, ?2, ?3, ?3) "
                    "ON CONFLICT(name) DO NOTHING")
                .Bind(1, name)
                .Bind(2, admissionIfNew == Admission::kAdmitted ? 1 : 0)
                .Bind(3, now)
                .Run();
            auto s =
                write_.Prepare(std::string("SELECT ") + kDeviceColumns + " FROM devices d WHERE d.name = ?1");
            s.Bind(1, name);
            // The row was inserted or was there a moment ago, but this is two statements without a
            // transaction, and another server may delete the device in between.
            if (!s.Step()) throw StoreError("device vanished");
            return ReadDevice(s);
        });
    }

    // Empty when no device has the id. The lambda's return type is spelled out because it returns
    // both nullopt and a Device, as in the other single-row lookups.
    std::optional<Device> GetDevice(std::int64_t id) override
    {
        return Read([&](Connection& read) -> std::optional<Device> {
            auto s =
                read.Prepare(std::string("SELECT ") + kDeviceColumns + " FROM devices d WHERE d.id = ?1");
            s.Bind(1, id);
            if (!s.Step()) return std::nullopt;
            return ReadDevice(s);
        });
    }

    std::optional<Device> GetDeviceByName(const std::string& name) override
    {
        return Read([&](Connection& read) -> std::optional<Device> {
            auto s =
                read.Prepare(std::string("SELECT ") + kDeviceColumns + " FROM devices d WHERE d.name = ?1");
            s.Bind(1, name);
            if (!s.Step()) return std::nullopt;
            return ReadDevice(s);
        });
    }

    Device UpsertDeviceByKey(const std::string& name, const std::string& key, Admission admissionIfNew,
                             const std::string& pinnedIfNew, const std::string& offeredIfNew,
                             std::int64_t now) override
    {
        // Suppose a row PC1 has the key pc1. A call with the name Pc1 and the key pc1 conflicts on
        // the key, inserts nothing and returns the row PC1. The values for a new row are then not
        // used.
        return Write([&] {
            // A name another row holds exactly (a row that keeps no key) is not created again:
            // the conflict on either unique column leaves the table as it was.
            write_
                .Prepare(
                    "INSERT INTO devices(name, name_key, admitted, key_fingerprint, offered_fingerprint, "
                    "first_seen, last_seen) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT DO NOTHING")
                .Bind(1, name)
                .Bind(2, key)
                .Bind(3, admissionIfNew == Admission::kAdmitted ? 1 : 0)
                .Bind(4, pinnedIfNew)
                .Bind(5, offeredIfNew)
                .Bind(6, now)
                .Run();
            auto s = write_.Prepare(std::string("SELECT ") + kDeviceColumns +
                                    " FROM devices d WHERE d.name_key = ?1");
            s.Bind(1, key);
            if (s.Step()) return ReadDevice(s);
            // Reached when the insert met a row with the same name that does not carry this key.
            // If PC1 exists with a NULL key, the search for pc1 finds nothing, the insert was
            // refused because of the name, and this finds the row.
            auto exact =
                write_.Prepare(std::string("SELECT ") + kDeviceColumns + " FROM devices d WHERE d.name = ?1");
            exact.Bind(1, name);
            if (!exact.Step()) throw StoreError("device vanished");
            return ReadDevice(exact);
        });
    }

    std::optional<Device> GetDeviceByKey(const std::string& key) override
    {
        return Read([&](Connection& read) -> std::optional<Device> {
            auto s = read.Prepare(std::string("SELECT ") + kDeviceColumns +
                                  " FROM devices d WHERE d.name_key = ?1");
            s.Bind(1, key);
            if (!s.Step()) return std::nullopt;
            return ReadDevice(s);
        });
    }

    // Admission and fingerprint are set in one statement, so no reader sees the device admitted
    // with the old fingerprint. False means that no device has this id. The offered fingerprint is
    // left as it is.
    bool AdmitWithKey(std::int64_t id, const std::string& fingerprint) override
    {
        return Write([&] {
            write_.Prepare("UPDATE devices SET admitted = 1, key_fingerprint = ?2 WHERE id = ?1")
                .Bind(1, id)
                .Bind(2, fingerprint)
                .Run();
            return write_.Changes() > 0;
        });
    }

    void SetOfferedFingerprint(std::int64_t id, const std::string& fingerprint) override
    {
        // An id without a row changes nothing and the caller is not told. Neither the admission
        // nor the pinned fingerprint is touched.
        Write([&] {
            write_.Prepare("UPDATE devices SET offered_fingerprint = ?2 WHERE id = ?1")
                .Bind(1, id)
                .Bind(2, fingerprint)
                .Run();
        });
    }

    // Puts the device back to pending and empties the pinned fingerprint together. The offered
    // fingerprint, the name key and the online state stay.
    bool ResetIdentity(std::int64_t id) override
    {
        return Write([&] {
            write_.Prepare("UPDATE devices SET admitted = 0, key_fingerprint = '' WHERE id = ?1")
                .Bind(1, id)
                .Run();
            return write_.Changes() > 0;
        });
    }

    std::vector<std::pair<std::string, std::string>> FillNameKeys(
        const std::function<std::string(const std::string&)>& keyOf) override
    {
        // Gives a key to each device that has none and returns the devices that could not have
        // theirs, as pairs of their own name and the name of the key's holder. Those keep NULL, so
        // the next call tries them and reports them again.
        return Write([&] {
            std::vector<std::pair<std::int64_t, std::string>> rows;
            {
                // Read to the end and closed before anything is updated, so the loop below does
                // not change rows a query is still walking over. In id order the lower id wins a
                // shared key.
                auto s = write_.Prepare("SELECT id, name FROM devices WHERE name_key IS NULL ORDER BY id");
                while (s.Step()) rows.emplace_back(s.Int(0), s.Text(1));
            }
            std::vector<std::pair<std::string, std::string>> kept;
            if (rows.empty()) return kept;
            Transaction t(write_);
            for (const auto& [id, name] : rows) {
                // Runs with the write mutex held and the transaction open, so keyOf must not write
                // through this store. An exception from it rolls back the keys filled so far.
                const std::string key = keyOf(name);
                auto holder = write_.Prepare("SELECT name FROM devices WHERE name_key = ?1");
                holder.Bind(1, key);
                // Sees the keys set earlier in this loop, as it uses the same connection. With id
                // 3 as PC1, id 7 as pc1 and the key pc1 for both, device 3 gets the key and device
                // 7 is reported as the pair pc1, PC1.
                if (holder.Step()) {
                    kept.emplace_back(name, holder.Text(0));
                    continue;
                }
                write_.Prepare("UPDATE devices SET name_key = ?2 WHERE id = ?1")
                    .Bind(1, id)
                    .Bind(2, key)
                    .Run();
            }
            t.Commit();
            return kept;
        });
    }

    // The WHERE clause of a device query; its text depends only on which filters are set, the
    // values are bound as ?1..?4.
    static std::string DeviceWhere(const DeviceQuery& q)
    {
        // A condition that is true for each row, so every filter can be added with AND without
        // asking whether it is the first.
        std::string where = " WHERE 1=1";
        if (!q.text.empty())
            where +=
                " AND (d.name LIKE ?1 ESCAPE '\\' OR d.os_name LIKE ?1 ESCAPE '\\' OR d.processor LIKE ?1 "
                "ESCAPE '\\')";
        if (q.online) where += " AND d.online = ?2";
        if (q.admission) where += " AND d.admitted = ?3";
        // Needs no bound value because the wish changes the text itself: false puts NOT in front
        // of EXISTS, and an unset filter adds nothing.
        if (q.hasAlerts)
            where += std::string(" AND ") + (*q.hasAlerts ? "" : "NOT ") +
                     "EXISTS (SELECT 1 FROM alerts a WHERE a.device_id = d.id AND a.closed_at = 0)";
        return where;
    }
    // Must test the same conditions as DeviceWhere, or a parameter in the text is left without a
    // value. The numbers are fixed, so online is ?2 whether or not ?1 is there.
    static void BindDeviceWhere(Statement& s, const DeviceQuery& q)
    {
        if (!q.text.empty()) s.Bind(1, LikePattern(q.text));
        if (q.online) s.Bind(2, *q.online ? 1 : 0);
        if (q.admission) s.Bind(3, *q.admission == Admission::kAdmitted ? 1 : 0);
    }

    DevicePage ListDevices(const DeviceQuery& q) override
    {
        // A column to sort by cannot be a bound parameter, so the caller's word is looked up here
        // and never put into the SQL itself. An unknown word sorts by name. The alert count has no
        // column name of its own and is named by its place in kDeviceColumns, 13.
        static const std::map<std::string, std::string> kSort = {
            {"name", "d.name"},     {"last_seen", "d.last_seen"},  {"cpu", "d.cpu"},
            {"memory", "d.memory"}, {"os", "d.os_name"},           {"online", "d.online"},
            {"alerts", "13"},       {"first_seen", "d.first_seen"}};
        const auto sort = kSort.find(q.sort);
        const std::string order =
            (sort == kSort.end() ? "d.name" : sort->second) + (q.descending ? " DESC" : " ASC");
        const std::string where = DeviceWhere(q);
        return Read([&](Connection& read) {
            DevicePage page;
            // Counts all matches, not those of the page, so the caller can tell how many pages
            // there are.
            auto count = read.Prepare("SELECT COUNT(*) FROM devices d" + where);
            BindDeviceWhere(count, q);
            if (count.Step()) page.total = count.Int(0);
            // The id settles ties. With hundreds of devices at the same online value, pages
            // without it could repeat some devices and leave others out.
            auto s = read.Prepare(std::string("SELECT ") + kDeviceColumns + " FROM devices d" + where +
                                  " ORDER BY " + order + ", d.id LIMIT ?5 OFFSET ?6");
            BindDeviceWhere(s, q);
            // A limit of 5000 becomes 1000, and a negative one becomes 0, which gives an empty
            // page with the total still set. A negative offset starts at the first row.
            s.Bind(5, std::clamp(q.limit, 0, 1000)).Bind(6, std::max(q.offset, 0));
            while (s.Step()) page.devices.push_back(ReadDevice(s));
            return page;
        });
    }

    // Same filter as ListDevices, so it covers all pages of what that shows. Sort, limit and
    // offset of the query are ignored, and the number of ids has no upper bound.
    std::vector<std::int64_t> MatchDeviceIds(const DeviceQuery& q) override
    {
        return Read([&](Connection& read) {
            std::vector<std::int64_t> ids;
            auto s = read.Prepare("SELECT d.id FROM devices d" + DeviceWhere(q) + " ORDER BY d.id");
            BindDeviceWhere(s, q);
            while (s.Step()) ids.push_back(s.Int(0));
            return ids;
        });
    }

    // Changes the admission alone; the pinned fingerprint stays, in contrast to AdmitWithKey and
    // ResetIdentity.
    bool SetAdmission(std::int64_t id, Admission admission) override
    {
        return Write([&] {
            write_.Prepare("UPDATE devices SET admitted = ?2 WHERE id = ?1")
                .Bind(1, id)
                .Bind(2, admission == Admission::kAdmitted ? 1 : 0)
                .Run();
            return write_.Changes() > 0;
        });
    }

    // Reports, samples, actions and alerts of the device go with it through the cascades of the
    // schema.
    bool RemoveDevice(std::int64_t id) override
    {
        return Write([&] {
            Transaction t(write_);
            write_.Prepare("DELETE FROM devices WHERE id = ?1").Bind(1, id).Run();
            // Asked before the COMMIT because it tells of the last statement run.
            const bool removed = write_.Changes() > 0;
            t.Commit();
            return removed;
        });
    }

    void SetOnline(std::int64_t id, bool online, const std::string& holder, const std::string& address,
                   std::int64_t now) override
    {
        Write([&] {
            // Going online takes the row whoever held it; TakeDevice is the variant that asks
            // first. Going offline counts only from the present holder: if a device has moved from
            // server A to B, a late offline from A matches no row and B keeps the device. The
            // address and last_seen are not changed by going offline.
            if (online)
                write_
                    .Prepare(
                        "UPDATE devices SET online = 1, holder = ?2, address = ?3, last_seen = ?4 WHERE id = "
                        "?1")
                    .Bind(1, id)
                    .Bind(2, holder)
                    .Bind(3, address)
                    .Bind(4, now)
                    .Run();
            else
                write_.Prepare("UPDATE devices SET online = 0, holder = '' WHERE id = ?1 AND holder = ?2")
                    .Bind(1, id)
                    .Bind(2, holder)
                    .Run();
            return 0;
        });
    }

    // Writes a whole batch of contact times in one transaction, so many devices cost one commit.
    // If one update fails, none is kept.
    void TouchDevices(const std::vector<std::pair<std::int64_t, std::int64_t>>& idAndTime) override
    {
        // Nothing to write, so neither the mutex nor the engine's check is needed.
        if (idAndTime.empty()) return;
        Write([&] {
            Transaction t(write_);
            // Db::kGreatest names the dialect's function for the larger of two values. It keeps
            // last_seen from going back: with 2000 stored, a late 1500 leaves 2000.
            for (const auto& [id, at] : idAndTime)
                write_
                    .Prepare("UPDATE devices SET last_seen = " + std::string(Db::kGreatest) +
                             "(last_seen, ?2) WHERE id = ?1")
                    .Bind(1, id)
                    .Bind(2, at)
                    .Run();
            t.Commit();
            return 0;
        });
    }

    // Marks offline all devices this holder has and returns how many there were. Devices held by
    // other servers are not touched.
    int ClearOnline(const std::string& holder) override
    {
        return Write([&] {
            write_.Prepare("UPDATE devices SET online = 0, holder = '' WHERE online = 1 AND holder = ?1")
                .Bind(1, holder)
                .Run();
            return write_.Changes();
        });
    }

    // Copies the two values into the device row, where the search text and the sort of ListDevices
    // can reach them.
    void SetDeviceSummary(std::int64_t id, const std::string& osName, const std::string& processor) override
    {
        Write([&] {
            write_.Prepare("UPDATE devices SET os_name = ?2, processor = ?3 WHERE id = ?1")
                .Bind(1, id)
                .Bind(2, osName)
                .Bind(3, processor)
                .Run();
            return 0;
        });
    }

    // ---- reports
    void PutReport(std::int64_t deviceId, const Report& r) override
    {
        // A device has one row for each kind, so a new report replaces the old one and no history
        // is kept. The last write wins, whatever its received_at says.
        Write([&] {
            write_
                .Prepare(
                    "INSERT INTO reports(device_id, kind, received_at, body) VALUES(?1, ?2, ?3, ?4) "
                    "ON CONFLICT(device_id, kind) DO UPDATE SET received_at = excluded.received_at, "
                    "body = excluded.body")
                .Bind(1, deviceId)
                .Bind(2, r.kind)
                .Bind(3, r.receivedAt)
                .Bind(4, r.body)
                .Run();
            return 0;
        });
    }

    std::vector<Report> GetReports(std::int64_t deviceId, const std::string& kindPrefix) override
    {
        return Read([&](Connection& read) {
            std::vector<Report> out;
            // The prefix is compared by substr and not by LIKE, so a % or _ in it is an ordinary
            // character. The prefix disk finds disk and disk.c but not mydisk, and a prefix of
            // length 0 finds all kinds.
            auto s = read.Prepare(
                "SELECT kind, received_at, body FROM reports WHERE device_id = ?1 AND substr(kind, 1, "
                "length(?2)) = ?2 "
                "ORDER BY kind");
            s.Bind(1, deviceId).Bind(2, kindPrefix);
            while (s.Step()) out.push_back({s.Text(0), s.Int(1), s.Text(2)});
            return out;
        });
    }

    // ---- samples
    void AddSample(std::int64_t deviceId, const Sample& x) override
    {
        // The sample and the device's current figures are one transaction, so the device list
        // cannot show a value whose sample was not kept.
        Write([&] {
            Transaction t(write_);
            write_
                .Prepare(
                    "INSERT INTO samples(device_id, at, cpu_avg, cpu_peak, mem_avg, mem_peak, cpu_now, "
                    "visible_mem, "
                    "available_mem) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
                .Bind(1, deviceId)
                .Bind(2, x.at)
                .Bind(3, x.cpuAverage)
                .Bind(4, x.cpuPeak)
                .Bind(5, x.memoryAverage)
                .Bind(6, x.memoryPeak)
                .Bind(7, x.cpuNow)
                .Bind(8, x.visibleMemory)
                .Bind(9, x.availableMemory)
                .Run();
            // The list shows the averages of the sample, not its cpuNow. The sample written last
            // sets them, even if its time is older than that of the one before.
            write_.Prepare("UPDATE devices SET cpu = ?2, memory = ?3 WHERE id = ?1")
                .Bind(1, deviceId)
                .Bind(2, x.cpuAverage)
                .Bind(3, x.memoryAverage)
                .Run();
            t.Commit();
            return 0;
        });
    }

    // Returns at most maxPoints points by cutting the span into equal buckets and merging all
    // samples of a bucket. A bucket without samples gives no point, so the result may be shorter
    // and have gaps.
    std::vector<SeriesPoint> GetSeries(std::int64_t deviceId, std::int64_t from, std::int64_t to,
                                       int maxPoints) override
    {
        if (to < from || maxPoints <= 0) return {};
        // The + 1 keeps the end of the span inside the last bucket. For 0 to 1000 with 10 points a
        // bucket is 101 wide and 1000 falls into number 9, the tenth. With a width of 100 it would
        // fall into number 10 and make an eleventh point.
        const std::int64_t bucket = std::max<std::int64_t>(1, (to - from) / maxPoints + 1);
        return Read([&](Connection& read) {
            // An ordered map, so the points come out by time although the hourly rows are added
            // before the raw ones.
            std::map<std::int64_t, SeriesPoint> points;  // by bucket
            // How many raw samples each point stands for so far; needed to average the two sources
            // fairly and not returned.
            std::map<std::int64_t, std::int64_t> weights;
            // Merges one row per bucket into the points, weighted by the samples behind it. An
            // hourly group of 60 samples at 20 and a raw group of 20 samples at 50 give (20 * 60 +
            // 50 * 20) / 80 = 27.5, not 35.
            auto add = [&](Statement& s) {
                while (s.Step()) {
                    const std::int64_t b = s.Int(0);
                    const std::int64_t n = s.Int(6);
                    auto& p = points[b];
                    auto& w = weights[b];
                    // The first group of a bucket sets the time, so the minimum on the next line
                    // does not compare with the value a new point starts with.
                    if (w == 0) p.at = s.Int(1);
                    p.at = std::min(p.at, s.Int(1));
                    p.cpuAverage = (p.cpuAverage * w + s.Real(2) * n) / (w + n);
                    p.memoryAverage = (p.memoryAverage * w + s.Real(4) * n) / (w + n);
                    p.cpuPeak = std::max(p.cpuPeak, s.Real(3));
                    p.memoryPeak = std::max(p.memoryPeak, s.Real(5));
                    // Has to come after the averages, which need the weight without the new
                    // samples.
                    w += n;
                }
            };
            // The average of hours is weighted by n, for a full hour must count more than one with
            // two samples. An hour belongs to the span by its start, so one that began before from
            // is left out even if it reaches into it.
            auto hourly = read.Prepare(
                "SELECT (hour - ?2) / ?4, MIN(hour), SUM(cpu_avg * n) / SUM(n), MAX(cpu_peak), SUM(mem_avg * "
                "n) / SUM(n), "
                "MAX(mem_peak), SUM(n) FROM samples_hourly WHERE device_id = ?1 AND hour BETWEEN ?2 AND ?3 "
                "GROUP BY 1");
            hourly.Bind(1, deviceId).Bind(2, from).Bind(3, to).Bind(4, bucket);
            add(hourly);
            // CompactSamples deletes the raw rows it has folded into hours, so a sample is found
            // in one of the two tables and adding both does not count it twice.
            auto raw = read.Prepare(
                "SELECT (at - ?2) / ?4, MIN(at), AVG(cpu_avg), MAX(cpu_peak), AVG(mem_avg), MAX(mem_peak), "
                "COUNT(*) "
                "FROM samples WHERE device_id = ?1 AND at BETWEEN ?2 AND ?3 GROUP BY 1");
            raw.Bind(1, deviceId).Bind(2, from).Bind(3, to).Bind(4, bucket);
            add(raw);
            std::vector<SeriesPoint> out;
            out.reserve(points.size());
            for (auto& [b, p] : points) out.push_back(p);
            return out;
        });
    }

    // Folds raw samples older than rawBefore into hourly rows and drops hourly rows older than
    // hourlyBefore. One transaction holds all of it: a failure after the insert would otherwise
    // leave samples in both tables, to be folded again by the next run.
    int CompactSamples(std::int64_t rawBefore, std::int64_t hourlyBefore) override
    {
        return Write([&] {
            Transaction t(write_);
            // Times are in milliseconds, and the integer division cuts them to the start of the
            // hour: 7250000 becomes 7200000. An hour may be folded in several runs, so a row that
            // exists is merged by weight: 4 samples at 10 and 2 more at 40 give (40 + 80) / 6 =
            // 20. The expressions all see the old row, so n being set among them does not disturb
            // the averages.
            write_
                .Prepare(
                    "INSERT INTO samples_hourly(device_id, hour, n, cpu_avg, cpu_peak, mem_avg, mem_peak) "
                    "SELECT device_id, (at / 3600000) * 3600000, COUNT(*), AVG(cpu_avg), MAX(cpu_peak), "
                    "AVG(mem_avg), "
                    "MAX(mem_peak) FROM samples WHERE at < ?1 GROUP BY 1, 2 "
                    "ON CONFLICT(device_id, hour) DO UPDATE SET "
                    "cpu_avg = (samples_hourly.cpu_avg * samples_hourly.n + excluded.cpu_avg * excluded.n) / "
                    "(samples_hourly.n + excluded.n), "
                    "mem_avg = (samples_hourly.mem_avg * samples_hourly.n + excluded.mem_avg * excluded.n) / "
                    "(samples_hourly.n + excluded.n), "
                    "cpu_peak = " +
                    std::string(Db::kGreatest) +
                    "(samples_hourly.cpu_peak, excluded.cpu_peak), "
                    "mem_peak = " +
                    std::string(Db::kGreatest) +
                    "(samples_hourly.mem_peak, excluded.mem_peak), "
                    "n = samples_hourly.n + excluded.n")
                .Bind(1, rawBefore)
                .Run();
            // The limit must be the same as in the SELECT above; a later one would delete samples
            // that were not folded.
            write_.Prepare("DELETE FROM samples WHERE at < ?1").Bind(1, rawBefore).Run();
            // Taken before the next DELETE replaces the number. The result is thus the count of
            // raw samples folded, not of hours.
            const int folded = write_.Changes();
            write_.Prepare("DELETE FROM samples_hourly WHERE hour < ?1").Bind(1, hourlyBefore).Run();
            t.Commit();
            return folded;
        });
    }

    // Newest first, so element 0 is the latest sample. Fewer than n come back when the device has
    // fewer.
    std::vector<Sample> LastSamples(std::int64_t deviceId, int n) override
    {
        return Read([&](Connection& read) {
            std::vector<Sample> out;
            auto s = read.Prepare(
                "SELECT at, cpu_avg, cpu_peak, mem_avg, mem_peak, cpu_now, visible_mem, available_mem FROM "
                "samples "
                "WHERE device_id = ?1 ORDER BY at DESC LIMIT ?2");
            s.Bind(1, deviceId).Bind(2, n);
            while (s.Step()) {
                Sample x;
                x.at = s.Int(0);
                x.cpuAverage = s.Real(1);
                x.cpuPeak = s.Real(2);
                x.memoryAverage = s.Real(3);
                x.memoryPeak = s.Real(4);
                x.cpuNow = s.Real(5);
                x.visibleMemory = s.Int(6);
                x.availableMemory = s.Int(7);
                out.push_back(x);
            }
            return out;
        });
    }

    // ---- actions
    std::vector<Action> CreateActions(const std::vector<Action>& actions) override
    {
        // All the actions are stored or none, so a batch cannot be left half created. The result
        // keeps the order of the input, each copy with its new id.
        return Write([&] {
            std::vector<Action> out;
            Transaction t(write_);
            // A copy, because the id is filled in. The times of sending and finishing, the answer
            // and the error are not written and start at the defaults of the table.
            for (Action a : actions) {
                write_
                    .Prepare(
                        "INSERT INTO actions(device_id, type, params, state, created_by, created_at, "
                        "expires_at, "
                        "batch) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
                    .Bind(1, a.deviceId)
                    .Bind(2, a.type)
                    .Bind(3, a.params)
                    .Bind(4, ActionStateName(a.state))
                    .Bind(5, a.createdBy)
                    .Bind(6, a.createdAt)
                    .Bind(7, a.expiresAt)
                    .Bind(8, a.batch)
                    .Run();
                // Must follow its insert directly, before another statement changes the last id.
                a.id = write_.LastId();
                out.push_back(a);
            }
            t.Commit();
            return out;
        });
    }

    std::optional<Action> GetAction(std::int64_t id) override
    {
        return Read([&](Connection& read) -> std::optional<Action> {
            auto s = read.Prepare(std::string("SELECT ") + kActionColumns +
                                  " FROM actions a JOIN devices d ON d.id = a.device_id WHERE a.id = ?1");
            s.Bind(1, id);
            if (!s.Step()) return std::nullopt;
            return ReadAction(s);
        });
    }

    std::vector<Action> ListActions(const ActionQuery& q, std::int64_t* total) override
    {
        // Built like the device filter: fixed parameter numbers, and bind tests the same
        // conditions as the text.
        std::string where = " WHERE 1=1";
        if (q.deviceId) where += " AND a.device_id = ?1";
        if (q.state) where += " AND a.state = ?2";
        if (!q.batch.empty()) where += " AND a.batch = ?3";
        auto bind = [&](Statement& s) {
            if (q.deviceId) s.Bind(1, *q.deviceId);
            if (q.state) s.Bind(2, ActionStateName(*q.state));
            if (!q.batch.empty()) s.Bind(3, q.batch);
        };
        return Read([&](Connection& read) {
            std::vector<Action> out;
            // The count costs a second query, so it is made on request. It needs no join, since
            // each action belongs to a device that exists.
            if (total) {
                auto c = read.Prepare("SELECT COUNT(*) FROM actions a" + where);
                bind(c);
                *total = c.Step() ? c.Int(0) : 0;
            }
            // Newest first by id, which also makes the order exact for paging. Limit and offset
            // are bounded as in ListDevices.
            auto s = read.Prepare(std::string("SELECT ") + kActionColumns +
                                  " FROM actions a JOIN devices d ON d.id = a.device_id" + where +
                                  " ORDER BY a.id DESC LIMIT ?4 OFFSET ?5");
            bind(s);
            s.Bind(4, std::clamp(q.limit, 0, 1000)).Bind(5, std::max(q.offset, 0));
            while (s.Step()) out.push_back(ReadAction(s));
            return out;
        });
    }

    // Going through Write has a price: the call waits for other writers, and it throws when the
    // engine says that it may not write, though it changes nothing.
    std::vector<Action> ActionsInState(std::int64_t deviceId, ActionState state)
    {
        // Read through the writer: the queue acts on what it has just written.
        return Write([&] {
            // Oldest id first, so actions are handled in the order they were created.
            std::vector<Action> out;
            auto s = write_.Prepare(std::string("SELECT ") + kActionColumns +
                                    " FROM actions a JOIN devices d ON d.id = a.device_id "
                                    "WHERE a.device_id = ?1 AND a.state = ?2 ORDER BY a.id");
            s.Bind(1, deviceId).Bind(2, ActionStateName(state));
            while (s.Step()) out.push_back(ReadAction(s));
            return out;
        });
    }
    std::vector<Action> QueuedActions(std::int64_t deviceId) override
    {
        return ActionsInState(deviceId, ActionState::kQueued);
    }
    std::vector<Action> SentActions(std::int64_t deviceId) override
    {
        return ActionsInState(deviceId, ActionState::kSent);
    }

    // Moves an action only if it is still in the state the caller believes. If ExpireActions has
    // already timed out a sent action, a late answer moving it from kSent matches no row, the
    // result is false and the timeout stands. The test and the change are one statement, so of two
    // servers trying at once just one succeeds.
    bool MoveAction(std::int64_t id, ActionState from, ActionState to, std::int64_t now,
                    const std::string& answer, const std::string& error) override
    {
        return Write([&] {
            // Sending records sent_at and ignores answer and error. For any other target state now
            // is stored as finished_at, together with both texts.
            if (to == ActionState::kSent)
                write_.Prepare("UPDATE actions SET state = ?3, sent_at = ?4 WHERE id = ?1 AND state = ?2")
                    .Bind(1, id)
                    .Bind(2, ActionStateName(from))
                    .Bind(3, ActionStateName(to))
                    .Bind(4, now)
                    .Run();
            else
                write_
                    .Prepare(
                        "UPDATE actions SET state = ?3, finished_at = ?4, answer = ?5, error = ?6 "
                        "WHERE id = ?1 AND state = ?2")
                    .Bind(1, id)
                    .Bind(2, ActionStateName(from))
                    .Bind(3, ActionStateName(to))
                    .Bind(4, now)
                    .Bind(5, answer)
                    .Bind(6, error)
                    .Run();
            return write_.Changes() > 0;
        });
    }

    // Ends queued actions whose expires_at has been reached and sent ones sent at or before
    // sentBefore, and returns them as they are after the change. The two limits are separate
    // because the first is a moment stored with the action and the second is worked out by the
    // caller.
    std::vector<Action> ExpireActions(std::int64_t now, std::int64_t sentBefore) override
    {
        return Write([&] {
            std::vector<Action> moved;
            Transaction t(write_);
            {
                // Db::kSkipLocked is the engine's own ending for the query and has to stay the
                // last part of the text. The inner scope closes the statement before the rows are
                // updated.
                auto s = write_.Prepare(std::string("SELECT ") + kActionColumns +
                                        " FROM actions a JOIN devices d ON d.id = a.device_id "
                                        "WHERE a.state = 'queued' AND a.expires_at <= ?1" +
                                        std::string(Db::kSkipLocked));
                s.Bind(1, now);
                while (s.Step()) moved.push_back(ReadAction(s));
            }
            // The border between the two groups in moved. With 3 queued and 2 sent actions it is
            // 3, so indexes 0 to 2 become expired and 3 and 4 timed out.
            const std::size_t queued = moved.size();
            {
                auto s = write_.Prepare(std::string("SELECT ") + kActionColumns +
                                        " FROM actions a JOIN devices d ON d.id = a.device_id "
                                        "WHERE a.state = 'sent' AND a.sent_at <= ?1" +
                                        std::string(Db::kSkipLocked));
                s.Bind(1, sentBefore);
                while (s.Step()) moved.push_back(ReadAction(s));
            }
            for (std::size_t i = 0; i < moved.size(); ++i) {
                Action& a = moved[i];
                const bool expired = i < queued;
                a.state = expired ? ActionState::kExpired : ActionState::kTimedOut;
                a.finishedAt = now;
                a.error = expired ? "the device did not connect before the action expired"
                                  : "the device did not answer in time";
                // The old state is part of the condition, so an action that has moved on in the
                // meantime is not overwritten.
                write_
                    .Prepare(
                        "UPDATE actions SET state = ?2, finished_at = ?3, error = ?4 WHERE id = ?1 AND state "
                        "= ?5")
                    .Bind(1, a.id)
                    .Bind(2, ActionStateName(a.state))
                    .Bind(3, now)
                    .Bind(4, a.error)
                    .Bind(5, expired ? "queued" : "sent")
                    .Run();
            }
            t.Commit();
            return moved;
        });
    }

    // Only looks, in contrast to ExpireActions: the actions stay sent. The longest waiting come
    // first, so a small limit returns those.
    std::vector<Action> SentBefore(std::int64_t sentBefore, int limit) override
    {
        return Read([&](Connection& read) {
            std::vector<Action> out;
            auto s = read.Prepare(std::string("SELECT ") + kActionColumns +
                                  " FROM actions a JOIN devices d ON d.id = a.device_id "
                                  "WHERE a.state = 'sent' AND a.sent_at <= ?1 ORDER BY a.sent_at LIMIT ?2");
            s.Bind(1, sentBefore).Bind(2, limit);
            while (s.Step()) out.push_back(ReadAction(s));
            return out;
        });
    }

    // ---- alerts
    std::vector<AlertRule> ListRules() override
    {
        // The column order here and in GetRule is the one ReadRule expects.
        return Read([&](Connection& read) {
            std::vector<AlertRule> out;
            auto s = read.Prepare(
                "SELECT id, name, kind, threshold, count, webhook, enabled FROM alert_rules ORDER BY id");
            while (s.Step()) out.push_back(ReadRule(s));
            return out;
        });
    }
    std::optional<AlertRule> GetRule(std::int64_t id) override
    {
        return Read([&](Connection& read) -> std::optional<AlertRule> {
            auto s = read.Prepare(
                "SELECT id, name, kind, threshold, count, webhook, enabled FROM alert_rules WHERE id = ?1");
            s.Bind(1, id);
            if (!s.Step()) return std::nullopt;
            return ReadRule(s);
        });
    }
    // Id 0 means a new rule and returns it with its id. Any other id updates that rule, and a
    // result with id 0 tells the caller that the rule no longer exists; it is not created again.
    AlertRule SaveRule(const AlertRule& rule) override
    {
        return Write([&] {
            AlertRule r = rule;
            if (r.id == 0) {
                write_
                    .Prepare(
                        "INSERT INTO alert_rules(name, kind, threshold, count, webhook, enabled) "
                        "VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
                    .Bind(1, r.name)
                    .Bind(2, RuleKindName(r.kind))
                    .Bind(3, r.threshold)
                    .Bind(4, r.count)
                    .Bind(5, r.webhook)
                    .Bind(6, r.enabled ? 1 : 0)
                    .Run();
                r.id = write_.LastId();
            } else {
                write_
                    .Prepare(
                        "UPDATE alert_rules SET name = ?2, kind = ?3, threshold = ?4, count = ?5, webhook = "
                        "?6, "
                        "enabled = ?7 WHERE id = ?1")
                    .Bind(1, r.id)
                    .Bind(2, r.name)
                    .Bind(3, RuleKindName(r.kind))
                    .Bind(4, r.threshold)
                    .Bind(5, r.count)
                    .Bind(6, r.webhook)
                    .Bind(7, r.enabled ? 1 : 0)
                    .Run();
                if (write_.Changes() == 0) r.id = 0;
            }
            return r;
        });
    }
    // The rule's alerts, closed ones included, go with it through the cascade.
    bool DeleteRule(std::int64_t id) override
    {
        return Write([&] {
            write_.Prepare("DELETE FROM alert_rules WHERE id = ?1").Bind(1, id).Run();
            return write_.Changes() > 0;
        });
    }

    // Takes no lock itself and uses the write connection, so it may be called only from inside a
    // lambda given to Write. On that connection it also sees the alert that has just been written.
    std::optional<Alert> AlertById(std::int64_t id)
    {
        auto s = write_.Prepare(std::string("SELECT ") + kAlertColumns +
                                " FROM alerts al JOIN alert_rules r ON r.id = al.rule_id JOIN devices d ON "
                                "d.id = al.device_id WHERE al.id = ?1");
        s.Bind(1, id);
        if (!s.Step()) return std::nullopt;
        return ReadAlert(s);
    }

    std::optional<Alert> OpenAlert(std::int64_t ruleId, std::int64_t deviceId, std::int64_t now,
                                   const std::string& detail) override
    {
        // The unique index over open alerts decides, so checking and inserting cannot be split by
        // another server. An empty result means that the rule already has an open alert for the
        // device; its time and detail stay as they were.
        return Write([&]() -> std::optional<Alert> {
            write_
                .Prepare(
                    "INSERT INTO alerts(rule_id, device_id, opened_at, detail) VALUES(?1, ?2, ?3, ?4) "
                    "ON CONFLICT DO NOTHING")
                .Bind(1, ruleId)
                .Bind(2, deviceId)
                .Bind(3, now)
                .Bind(4, detail)
                .Run();
            // Must be asked before LastId, which after an insert that did nothing would still name
            // some earlier row.
            if (write_.Changes() == 0) return std::nullopt;
            return AlertById(write_.LastId());
        });
    }

    std::optional<Alert> CloseAlert(std::int64_t ruleId, std::int64_t deviceId, std::int64_t now) override
    {
        return Write([&]() -> std::optional<Alert> {
            // The id is looked up first because the closed alert is returned, and after the update
            // the row no longer answers to closed_at = 0. The index allows one such row at most.
            // Empty means that there was nothing to close.
            auto s = write_.Prepare(
                "SELECT id FROM alerts WHERE rule_id = ?1 AND device_id = ?2 AND closed_at = 0");
            s.Bind(1, ruleId).Bind(2, deviceId);
            if (!s.Step()) return std::nullopt;
            const std::int64_t id = s.Int(0);
            // The time must not be 0, which is how an open alert is marked.
            write_.Prepare("UPDATE alerts SET closed_at = ?2 WHERE id = ?1").Bind(1, id).Bind(2, now).Run();
            return AlertById(id);
        });
    }

    std::vector<Alert> ListAlerts(std::optional<bool> open, std::optional<std::int64_t> deviceId, int offset,
                                  int limit, std::int64_t* total) override
    {
        // An unset open gives both open and closed alerts. It changes the text and not a
        // parameter, so ?1 is the device and ?2 and ?3 are the page.
        std::string where = " WHERE 1=1";
        if (open) where += *open ? " AND al.closed_at = 0" : " AND al.closed_at <> 0";
        if (deviceId) where += " AND al.device_id = ?1";
        return Read([&](Connection& read) {
            std::vector<Alert> out;
            if (total) {
                auto c = read.Prepare("SELECT COUNT(*) FROM alerts al" + where);
                if (deviceId) c.Bind(1, *deviceId);
                *total = c.Step() ? c.Int(0) : 0;
            }
            auto s = read.Prepare(std::string("SELECT ") + kAlertColumns +
                                  " FROM alerts al JOIN alert_rules r ON r.id = al.rule_id JOIN devices d ON "
                                  "d.id = al.device_id" +
                                  where + " ORDER BY al.id DESC LIMIT ?2 OFFSET ?3");
            if (deviceId) s.Bind(1, *deviceId);
            s.Bind(2, std::clamp(limit, 0, 1000)).Bind(3, std::max(offset, 0));
            while (s.Step()) out.push_back(ReadAlert(s));
            return out;
        });
    }

    // ---- audit
    void Audit(const std::string& actor, const std::string& action, const std::string& target,
               const std::string& detail, std::int64_t now) override
    {
        // Entries are appended; no method of this class changes or deletes one.
        Write([&] {
            write_.Prepare("INSERT INTO audit(at, actor, action, target, detail) VALUES(?1, ?2, ?3, ?4, ?5)")
                .Bind(1, now)
                .Bind(2, actor)
                .Bind(3, action)
                .Bind(4, target)
                .Bind(5, detail)
                .Run();
            return 0;
        });
    }
    std::vector<AuditEntry> ListAudit(int offset, int limit, std::int64_t* total) override
    {
        // Newest first. The whole table is counted, as there is no filter.
        return Read([&](Connection& read) {
            std::vector<AuditEntry> out;
            if (total) {
                auto c = read.Prepare("SELECT COUNT(*) FROM audit");
                *total = c.Step() ? c.Int(0) : 0;
            }
            auto s = read.Prepare(
                "SELECT id, at, actor, action, target, detail FROM audit ORDER BY id DESC LIMIT ?1 OFFSET "
                "?2");
            s.Bind(1, std::clamp(limit, 0, 1000)).Bind(2, std::max(offset, 0));
            while (s.Step()) out.push_back({s.Int(0), s.Int(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5)});
            return out;
        });
    }

    // ---- users
    static constexpr const char* kUserColumns =
        "id, name, role, password_hash, totp_secret, totp_enabled, created_at";
    // A name that is taken gives an empty result and not an exception, so the caller can tell that
    // case from a storage failure. The constraint decides, so two servers creating the same name
    // cannot both succeed.
    std::optional<User> CreateUser(const User& user) override
    {
        return Write([&]() -> std::optional<User> {
            write_
                .Prepare(
                    "INSERT INTO users(name, role, password_hash, totp_secret, totp_enabled, created_at) "
                    "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(name) DO NOTHING")
                .Bind(1, user.name)
                .Bind(2, RoleName(user.role))
                .Bind(3, user.passwordHash)
                .Bind(4, user.totpSecret)
                .Bind(5, user.totpEnabled ? 1 : 0)
                .Bind(6, user.createdAt)
                .Run();
            if (write_.Changes() == 0) return std::nullopt;
            User u = user;
            u.id = write_.LastId();
            return u;
        });
    }
    std::optional<User> GetUser(std::int64_t id) override
    {
        return Read([&](Connection& read) -> std::optional<User> {
            auto s = read.Prepare(std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?1");
            s.Bind(1, id);
            if (!s.Step()) return std::nullopt;
            return ReadUser(s);
        });
    }
    std::optional<User> GetUserByName(const std::string& name) override
    {
        return Read([&](Connection& read) -> std::optional<User> {
            auto s = read.Prepare(std::string("SELECT ") + kUserColumns + " FROM users WHERE name = ?1");
            s.Bind(1, name);
            if (!s.Step()) return std::nullopt;
            return ReadUser(s);
        });
    }
    // Sorted by name, which is unique, so the order is the same on every call.
    std::vector<User> ListUsers() override
    {
        return Read([&](Connection& read) {
            std::vector<User> out;
            auto s = read.Prepare(std::string("SELECT ") + kUserColumns + " FROM users ORDER BY name");
            while (s.Step()) out.push_back(ReadUser(s));
            return out;
        });
    }
    // Writes all these columns from u, so the caller must pass a user it has read in full and then
    // changed; a field left empty would erase the stored value. The creation time and the last
    // code step are not part of it. A name that another user has violates the unique constraint.
    bool UpdateUser(const User& u) override
    {
        return Write([&] {
            write_
                .Prepare(
                    "UPDATE users SET name = ?2, role = ?3, password_hash = ?4, totp_secret = ?5, "
                    "totp_enabled = ?6 "
                    "WHERE id = ?1")
                .Bind(1, u.id)
                .Bind(2, u.name)
                .Bind(3, RoleName(u.role))
                .Bind(4, u.passwordHash)
                .Bind(5, u.totpSecret)
                .Bind(6, u.totpEnabled ? 1 : 0)
                .Run();
            return write_.Changes() > 0;
        });
    }
    // The user's sessions and API keys are deleted with the row. The role is not looked at;
    // whoever must keep an administrator asks CountAdministrators before.
    bool DeleteUser(std::int64_t id) override
    {
        return Write([&] {
            write_.Prepare("DELETE FROM users WHERE id = ?1").Bind(1, id).Run();
            return write_.Changes() > 0;
        });
    }
    int CountAdministrators() override
    {
        return Read([&](Connection& read) {
            // The word must be the text RoleName stores for that role, or the count would be 0.
            auto s = read.Prepare("SELECT COUNT(*) FROM users WHERE role = 'administrator'");
            return s.Step() ? static_cast<int>(s.Int(0)) : 0;
        });
    }

    // Marks a code step as used and says whether it was still unused. With 100 stored, step 100 is
    // refused, 101 is accepted and stored, and after that 101 is refused too. Comparing and
    // storing are one statement, so the same code sent to two servers at once passes on one of
    // them.
    bool UseTotpStep(std::int64_t userId, std::int64_t step) override
    {
        return Write([&] {
            write_.Prepare("UPDATE users SET totp_step = ?2 WHERE id = ?1 AND totp_step < ?2")
                .Bind(1, userId)
                .Bind(2, step)
                .Run();
            return write_.Changes() > 0;
        });
    }

    // ---- keys
    ApiKey CreateApiKey(const ApiKey& key) override
    {
        // The hash is unique and no conflict clause is given, so a second key with the same hash
        // is an error. A new key is stored as not revoked whatever revokedAt in key says.
        return Write([&] {
            write_
                .Prepare(
                    "INSERT INTO api_keys(name, user_id, prefix, hash, created_at) VALUES(?1, ?2, ?3, ?4, "
                    "?5)")
                .Bind(1, key.name)
                .Bind(2, key.userId)
                .Bind(3, key.prefix)
                .Bind(4, key.hash)
                .Bind(5, key.createdAt)
                .Run();
            ApiKey k = key;
            k.id = write_.LastId();
            return k;
        });
    }
    // Finds revoked keys as well, so the caller has to look at revokedAt before accepting one.
    std::optional<ApiKey> GetApiKeyByHash(const std::string& hash) override
    {
        return Read([&](Connection& read) -> std::optional<ApiKey> {
            auto s = read.Prepare(
                "SELECT id, name, user_id, prefix, hash, created_at, revoked_at FROM api_keys WHERE hash = "
                "?1");
            s.Bind(1, hash);
            if (!s.Step()) return std::nullopt;
            return ReadKey(s);
        });
    }
    // Without a userId the keys of all users are listed, revoked ones included.
    std::vector<ApiKey> ListApiKeys(std::optional<std::int64_t> userId) override
    {
        return Read([&](Connection& read) {
            std::vector<ApiKey> out;
            auto s = read.Prepare(
                std::string("SELECT id, name, user_id, prefix, hash, created_at, revoked_at FROM "
                            "api_keys") +
                (userId ? " WHERE user_id = ?1" : "") + " ORDER BY id");
            if (userId) s.Bind(1, *userId);
            while (s.Step()) out.push_back(ReadKey(s));
            return out;
        });
    }
    // The condition keeps the time of the first revocation. A second call returns false, as does
    // an id that does not exist.
    bool RevokeApiKey(std::int64_t id, std::int64_t now) override
    {
        return Write([&] {
            write_.Prepare("UPDATE api_keys SET revoked_at = ?2 WHERE id = ?1 AND revoked_at = 0")
                .Bind(1, id)
                .Bind(2, now)
                .Run();
            return write_.Changes() > 0;
        });
    }

    // ---- sessions
    void CreateSession(const Session& s) override
    {
        Write([&] {
            write_
                .Prepare(
                    "INSERT INTO sessions(id, user_id, csrf, created_at, last_seen, second_factor) "
                    "VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
                .Bind(1, s.id)
                .Bind(2, s.userId)
                .Bind(3, s.csrf)
                .Bind(4, s.createdAt)
                .Bind(5, s.lastSeen)
                .Bind(6, s.secondFactorDone ? 1 : 0)
                .Run();
            return 0;
        });
    }
    // Returns the session however long it has been idle; age is dealt with by DeleteIdleSessions
    // or by the caller. The fields are filled by position, so the column order must follow the
    // declaration of Session.
    std::optional<Session> GetSession(const std::string& id) override
    {
        return Read([&](Connection& read) -> std::optional<Session> {
            auto s = read.Prepare(
                "SELECT id, user_id, csrf, created_at, last_seen, second_factor FROM sessions WHERE id = ?1");
            s.Bind(1, id);
            if (!s.Step()) return std::nullopt;
            return Session{s.Text(0), s.Int(1), s.Text(2), s.Int(3), s.Int(4), s.Int(5) != 0};
        });
    }
    void TouchSession(const std::string& id, std::int64_t now) override
    {
        try {
            Write([&] {
                write_.Prepare("UPDATE sessions SET last_seen = ?2 WHERE id = ?1")
                    .Bind(1, id)
                    .Bind(2, now)
                    .Run();
                return 0;
            });
        } catch (const StoreError&) {
            // Logged by Write. Bookkeeping of a read: the read goes on, the idle time counts from
            // the last touch that was kept.
        }
    }
    // Works in one direction: no method here sets the mark back, so a session that must prove
    // itself again has to be replaced by a new one.
    void SetSessionSecondFactor(const std::string& id) override
    {
        Write([&] {
            write_.Prepare("UPDATE sessions SET second_factor = 1 WHERE id = ?1").Bind(1, id).Run();
            return 0;
        });
    }
    void DeleteSession(const std::string& id) override
    {
        Write([&] {
            write_.Prepare("DELETE FROM sessions WHERE id = ?1").Bind(1, id).Run();
            return 0;
        });
    }
    // Ends a user's sessions but for one, such as the session making the request, and returns how
    // many ended. To end all of them, pass an id that no session has.
    int DeleteUserSessions(std::int64_t userId, const std::string& exceptId) override
    {
        return Write([&] {
            write_.Prepare("DELETE FROM sessions WHERE user_id = ?1 AND id <> ?2")
                .Bind(1, userId)
                .Bind(2, exceptId)
                .Run();
            return write_.Changes();
        });
    }
    // A session last seen exactly at idleBefore is kept, for the comparison is strict.
    int DeleteIdleSessions(std::int64_t idleBefore) override
    {
        return Write([&] {
            write_.Prepare("DELETE FROM sessions WHERE last_seen < ?1").Bind(1, idleBefore).Run();
            return write_.Changes();
        });
    }

    // ---- settings
    std::string GetSetting(const std::string& key, const std::string& fallback) override
    {
        // The fallback stands for a missing row only; a setting stored as empty text comes back as
        // empty text.
        return Read([&](Connection& read) {
            auto s = read.Prepare("SELECT value FROM settings WHERE key = ?1");
            s.Bind(1, key);
            return s.Step() ? s.Text(0) : fallback;
        });
    }
    void SetSetting(const std::string& key, const std::string& value) override
    {
        Write([&] {
            write_
                .Prepare(
                    "INSERT INTO settings(key, value) VALUES(?1, ?2) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
                .Bind(1, key)
                .Bind(2, value)
                .Run();
            return 0;
        });
    }

    // ---- several servers
    std::vector<Action> ClaimQueued(std::int64_t deviceId, std::int64_t now,
                                    const std::function<bool(const Action&)>& take) override
    {
        // Offers the queued actions of a device to take, oldest first, and marks as sent those it
        // accepts. Nothing counts until the COMMIT: if an exception comes before it, all of them
        // are queued again although take has already been called.
        return Write([&] {
            std::vector<Action> queued, claimed;
            Transaction t(write_);
            {
                // The engine's ending for the query comes after ORDER BY, as the last part of the
                // text. The rows are all read before take is first called.
                auto s = write_.Prepare(std::string("SELECT ") + kActionColumns +
                                        " FROM actions a JOIN devices d ON d.id = a.device_id "
                                        "WHERE a.device_id = ?1 AND a.state = 'queued' ORDER BY a.id" +
                                        Db::kSkipLocked);
                s.Bind(1, deviceId);
                while (s.Step()) queued.push_back(ReadAction(s));
            }
            for (Action& a : queued) {
                // A refused action stays queued and is offered again by the next call; the ones
                // after it are still offered.
                if (!take(a)) continue;
                write_
                    .Prepare(
                        "UPDATE actions SET state = 'sent', sent_at = ?2 WHERE id = ?1 AND state = 'queued'")
                    .Bind(1, a.id)
                    .Bind(2, now)
                    .Run();
                // The action left the queued state in the meantime, so it is not returned as
                // claimed even though take accepted it.
                if (write_.Changes() == 0) continue;
                a.state = ActionState::kSent;
                a.sentAt = now;
                claimed.push_back(a);
            }
            t.Commit();
            return claimed;
        });
    }

    bool TakeDevice(std::int64_t id, const std::string& holder, const std::string& address, std::int64_t now,
                    const std::string& takeOverFrom) override
    {
        // Takes the device if it is offline, already held by this server, or held by the one named
        // in takeOverFrom. If A has it online, B gets false without naming anyone and true when it
        // names A. With takeOverFrom empty, ?5 repeats the holder and the third condition allows
        // nothing more. Being one statement, it lets one of two servers win.
        return Write([&] {
            write_
                .Prepare(
                    "UPDATE devices SET online = 1, holder = ?2, address = ?3, last_seen = ?4 "
                    "WHERE id = ?1 AND (online = 0 OR holder = ?2 OR holder = ?5)")
                .Bind(1, id)
                .Bind(2, holder)
                .Bind(3, address)
                .Bind(4, now)
                .Bind(5, takeOverFrom.empty() ? holder : takeOverFrom)
                .Run();
            return write_.Changes() > 0;
        });
    }

    // Each server that has at least one device online, once. A caller can compare this with
    // ServerAlive to find devices whose server has gone.
    std::vector<std::string> OnlineHolders() override
    {
        return Read([&](Connection& read) {
            std::vector<std::string> out;
            auto s = read.Prepare("SELECT DISTINCT holder FROM devices WHERE online = 1");
            while (s.Step()) out.push_back(s.Text(0));
            return out;
        });
    }

    // The ids of the devices this server holds online, in a fixed order.
    std::vector<std::int64_t> OnlineOf(const std::string& holder) override
    {
        return Read([&](Connection& read) {
            std::vector<std::int64_t> out;
            auto s = read.Prepare("SELECT id FROM devices WHERE online = 1 AND holder = ?1 ORDER BY id");
            s.Bind(1, holder);
            while (s.Step()) out.push_back(s.Int(0));
            return out;
        });
    }

    std::vector<std::int64_t> QueuedDevicesOf(const std::string& holder) override
    {
        return Read([&](Connection& read) {
            std::vector<std::int64_t> out;
            // DISTINCT, because a device with five queued actions would otherwise appear five
            // times. Devices that are offline are left out, as nothing can be sent to them.
            auto s = read.Prepare(
                "SELECT DISTINCT a.device_id FROM actions a JOIN devices d ON d.id = a.device_id "
                "WHERE a.state = 'queued' AND d.online = 1 AND d.holder = ?1");
            s.Bind(1, holder);
            while (s.Step()) out.push_back(s.Int(0));
            return out;
        });
    }

    void RenewLease(const std::string& server, std::int64_t until) override
    {
        // The first call creates the server's row and later ones replace the end of its lease. The
        // new end is stored as given, even if it is earlier than the old one.
        Write([&] {
            write_
                .Prepare(
                    "INSERT INTO servers(id, lease_until) VALUES(?1, ?2) "
                    "ON CONFLICT(id) DO UPDATE SET lease_until = excluded.lease_until")
                .Bind(1, server)
                .Bind(2, until)
                .Run();
            return 0;
        });
    }

    bool ServerAlive(const std::string& server, std::int64_t now) override
    {
        return LeaseCurrent(server, now);
    }

protected:
    // A server without a row has no lease and counts as gone. The lease ends at its last moment:
    // with lease_until 1000 it holds at 999 and no longer at 1000. Both times come from the
    // callers, so the servers' clocks have to agree closely.
    bool LeaseCurrent(const std::string& server, std::int64_t now)
    {
        return Read([&](Connection& read) {
            auto s = read.Prepare("SELECT lease_until FROM servers WHERE id = ?1");
            s.Bind(1, server);
            return s.Step() && s.Int(0) > now;
        });
    }

protected:
    // The one connection that changes data. Everything that uses it must hold its mutex, which
    // Write does.
    Connection write_;
    // Has to be filled by the engine before the first read, since a lease from an empty pool waits
    // for ever.
    ReaderPool<Connection> readers_;
    // Shared by reads and writes, so an error that hits both with the same text is logged once per
    // interval and not twice.
    FailureLog failures_;
};

}  // namespace console::sql
