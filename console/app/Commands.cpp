/*
 * Carries out the commands that set up a data folder, manage its users and list its devices, and
 * implements the lock that keeps a folder to one server. Each command runs its words through
 * Parse, checks them, and reports a failure through Fail, whose result is the exit code. The user
 * and device commands reach the database through OpenFolder, which needs the folder's
 * configuration first. InitCommand makes what OpenFolder later relies on: certificates, then the
 * database with its first administrator, and the configuration as the last step, which marks the
 * folder as finished.
 */
#include "Commands.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "Pki.h"
#include "Prompt.h"
#include "console/Auth.h"
#include "console/Clock.h"
#include "console/Config.h"
#include "console/Log.h"
#include "console/Store.h"

namespace console {
namespace {

// The package's places (see the service unit).
const char* const kInstalledDataFolder = "/var/lib/halvex-console";
const char* const kInstalledConfigFile = "/etc/halvex-console/console.conf";

// Returns the exit code 1, so that a command can print its reason and end in one statement.
int Fail(const std::string& text)
{
    std::cerr << "halvex-console: " << text << "\n";
    return 1;
}

// Options of the form --name value; the rest are positional.
struct Parsed {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;
    // Not empty when Parse stopped early; the other fields then hold only the words before the bad
    // one, so callers check this first.
    std::string error;
    // Keeps the order of the command line. InitCommand depends on it: the first --name becomes the
    // address shown for the agents.
    std::vector<std::string> All(const std::string& name) const
    {
        std::vector<std::string> out;
        for (const auto& [k, v] : options)
            if (k == name) out.push_back(v);
        return out;
    }
    // The last one wins when an option is repeated: '--admin a --admin b' gives b.
    std::string One(const std::string& name, const std::string& fallback) const
    {
        auto all = All(name);
        return all.empty() ? fallback : all.back();
    }
    // True for a flag as well, since Parse stores flags with an empty value.
    bool Has(const std::string& name) const { return !All(name).empty(); }
};

// Splits words into positional ones and options, stopping at the first error. With role in
// withValue, 'add DIR bob --role viewer' gives the positional words add, DIR and bob and the
// option role = viewer. Options may stand anywhere between the positional words.
Parsed Parse(const Args& args, const std::vector<std::string>& withValue,
             const std::vector<std::string>& flags)
{
    Parsed p;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) != 0) {
            p.positional.push_back(a);
            continue;
        }
        const std::string name = a.substr(2);
        if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
            p.options.emplace_back(name, "");
        } else if (std::find(withValue.begin(), withValue.end(), name) != withValue.end()) {
            if (i + 1 >= args.size()) {
                p.error = a + " needs a value";
                return p;
            }
            // The next word is the value whatever it looks like, even one that starts with two
            // dashes; the increment keeps the loop from reading it again.
            p.options.emplace_back(name, args[++i]);
        } else {
            p.error = "unknown option " + a;
            return p;
        }
    }
    return p;
}

// Accepts 1 to 64 characters. The cast matters: std::isalnum is undefined for a negative char,
// which a byte above 127 can be.
bool ValidUserName(const std::string& name)
{
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '@'))
            return false;
    return true;
}

// Opens the store of a data folder; prints the error and returns null on failure.
std::unique_ptr<Store> OpenFolder(const std::string& folder, Config& config)
{
    std::string error;
    auto loaded = Config::Load(folder, error);
    if (!loaded) {
        Fail(error);
        return nullptr;
    }
    // Filled in before the store is opened, because the database setting comes from it.
    config = *loaded;
    auto store = Store::Open(config.database, folder, OpenMode::kExisting, error);
    if (!store) Fail(error);
    return store;
}

// Milliseconds since 1970 as UTC text: 1500 is cut to 1 second and gives 1970-01-01 00:00:01Z.
// Zero and negative values, which stand for no time, give a dash.
std::string Time(std::int64_t ms)
{
    if (ms <= 0) return "-";
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &tm);
    return text;
}

}  // namespace

FolderLock::~FolderLock()
{
    // fd_ is still -1 when Take was not called or failed, and there is nothing to close.
    if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
}

// Takes the lock without waiting. fd_ is set only at the end, so after a failure the object holds
// nothing; the descriptor of a failed flock is closed here.
bool FolderLock::Take(const std::string& folder, std::string& error)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "no data folder " + folder + " (made by 'halvex-console init')";
        return false;
    }
    const std::string path = folder + "/.lock";
    // O_CLOEXEC keeps a program started later from inheriting the descriptor, which would hold the
    // lock after this process ends. O_NOFOLLOW makes the open fail if .lock is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno before the message is made.
        const int e = errno;
        ::close(fd);
        error = e == EWOULDBLOCK ? "another server is serving " + folder
                                 : "cannot lock " + path + ": " + std::strerror(e);
        return false;
    }
    // Who holds it, for an administrator who looks.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, or a shorter number would leave the tail of an older one behind it. This
    // happens only with the lock held, so the text of a running holder is not wiped. The flock is
    // what counts, not the text, and a failed write is therefore ignored.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const auto n = ::write(fd, pid.data(), pid.size());
    }
    fd_ = fd;
    return true;
}

void PrintUsage()
{
    std::cerr << R"(usage: halvex-console COMMAND ...

  init DIR [--name HOST|ADDRESS]... [--admin NAME] [--admission approve|open]
           [--agent-port N] [--http-port N] [--database sqlite:FILE|postgres:CONNECTION]
           [--ca-key-out FILE]
      makes a data folder: configuration, certificate authority and server certificate (for
      every --name given; default: this host's name and 127.0.0.1), database and the first
      administrator (password asked for, or read from standard input); --ca-key-out writes the
      CA's key to FILE instead of the folder, to be kept offline
  init [DIR] --config FILE [--name HOST|ADDRESS]... [--admin NAME]
      the same with the settings of FILE, which the folder's console.conf then links to;
      with no DIR and no --config: /var/lib/halvex-console with /etc/halvex-console/console.conf
      (the installed service's places; run it as the service's user: runuser -u halvex -- ...)
  serve DIR               runs the server (agents on 8181, HTTPS on 8443 unless configured)
  user add DIR NAME [--role administrator|operator|viewer|metrics]
  user passwd DIR NAME
  user remove DIR NAME
  user list DIR
  devices DIR [--json]    lists the devices
  backup DIR FILE         writes an archive (mode 0600) of the configuration, keys, certificates and a
                          checked copy of the SQLite database; the server may be running
  restore FILE DIR        makes a new data folder DIR from such an archive
  cert renew DIR [--names HOST ...] [--ca-key FILE]
                          issues a new server certificate from the same CA (the names of the current
                          one unless --names is given); a running server takes it on SIGHUP
)";
}

// Does its checks first and its lasting work afterwards: options, folder, configuration, names and
// password, then certificates, database, administrator and console.conf. A failure before
// MakeCertificates leaves at most an empty new folder or changed permissions on an existing one.
// Keep new checks above that call.
int InitCommand(const Args& args)
{
    Parsed p = Parse(
        args, {"name", "admin", "admission", "agent-port", "http-port", "database", "config", "ca-key-out"},
        {});
    if (!p.error.empty()) return Fail(p.error);
    if (p.positional.size() > 1) return Fail("init takes one data folder");
    // With no folder, the places the package's service uses; its configuration lives in /etc.
    const bool installed = p.positional.empty();
    const std::string folder = installed ? kInstalledDataFolder : p.positional[0];
    std::string configFile = p.One("config", installed ? kInstalledConfigFile : "");
    if (!configFile.empty()) {
        // These settings come from the file alone; accepting them here too would leave two
        // differing values with no rule between them.
        for (const char* option : {"admission", "agent-port", "http-port", "database"})
            if (p.Has(option))
                return Fail(std::string("--") + option + " is set in " + configFile +
                            ", not on the command line");
        // Made absolute because console.conf will be a symbolic link to it, and a relative target
        // is resolved from the link's folder rather than from the current one.
        char* absolute = realpath(configFile.c_str(), nullptr);
        if (!absolute)
            return Fail("cannot read " + configFile +
                        (installed ? " (installed by the package; or give init a folder)" : ""));
        configFile = absolute;
        std::free(absolute);
    }
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return Fail(folder + " exists and is not a folder");
        // console.conf is the mark of a finished folder. One left by an init that stopped earlier
        // lacks it and passes this check, so init can be run on it again.
        if (access((folder + "/console.conf").c_str(), F_OK) == 0)
            return Fail(folder + " is already a data folder; nothing changed");
        // The service reads its files as the folder's owner: files made by another user (root) it cannot.
        if (!configFile.empty() && st.st_uid != geteuid()) {
            const passwd* owner = getpwuid(st.st_uid);
            const std::string name = owner ? owner->pw_name : std::to_string(st.st_uid);
            return Fail(folder + " belongs to " + name + ": run init as that user (runuser -u " + name +
                        " -- halvex-console init ...)");
        }
    } else if (mkdir(folder.c_str(), 0700) != 0) {
        return Fail("cannot create " + folder);
    }
    // Needed for a folder that existed before, whose permissions mkdir did not set.
    chmod(folder.c_str(), 0700);

    Config config;
    if (!configFile.empty()) {
        std::string error;
        auto loaded = Config::LoadFile(configFile, folder, error);
        if (!loaded) return Fail(error);
        config = *loaded;
    } else {
        config.folder = folder;
        config.admission = p.One("admission", "approve");
        config.database = p.One("database", config.database);
        if (config.admission != "approve" && config.admission != "open")
            return Fail("--admission is approve or open");
        // std::stoi throws both for text that does not start with a number and for one too large
        // for an int; either ends in the same message.
        try {
            config.agentPort = std::stoi(p.One("agent-port", "8181"));
            config.httpPort = std::stoi(p.One("http-port", "8443"));
        } catch (...) {
            return Fail("a port must be a number");
        }
    }
    std::vector<std::string> names = p.All("name");
    if (names.empty()) {
        char host[256] = {};
        // One byte less than the zeroed buffer, so the name stays terminated even when the system
        // cuts it short.
        gethostname(host, sizeof host - 1);
        // The host name goes first because names.front() is printed below as the server address
        // for the agents.
        names = {host, "127.0.0.1"};
    }
    const std::string adminName = p.One("admin", "admin");
    if (!ValidUserName(adminName)) return Fail("user names are letters, digits and . _ - @ (at most 64)");

    // The CA's key kept apart (offline): renewing the server certificate then needs it back.
    const std::string caKeyOut = p.One("ca-key-out", "");
    // An existing file is refused before anything is made, so an older CA key at that path is not
    // overwritten.
    if (!caKeyOut.empty() && access(caKeyOut.c_str(), F_OK) == 0)
        return Fail(caKeyOut + " exists; nothing changed");
    if (!caKeyOut.empty()) {
        // The part up to and including the last slash: 'keys/ca.key' gives 'keys/', and 'ca.key'
        // gives '.'. Keeping the slash makes '/ca.key' give '/' instead of an empty path.
        const auto slash = caKeyOut.find_last_of('/');
        const std::string parent = slash == std::string::npos ? "." : caKeyOut.substr(0, slash + 1);
        char* a = realpath(parent.c_str(), nullptr);
        char* b = realpath(folder.c_str(), nullptr);
        // Compares resolved paths, so another spelling of the same place is still noticed: with
        // the folder /srv/d, '/srv/x/../d/ca.key' has the parent /srv/d as well. The key file
        // itself cannot be resolved, as it does not exist yet.
        const bool same = a && b && std::string(a) == b;
        std::free(a);
        std::free(b);
        if (!a) return Fail("no folder " + parent + " for --ca-key-out");
        if (same)
            return Fail("--ca-key-out names a file in the data folder; it is meant to be kept elsewhere");
    }

    // Asked before the certificates are made, so that giving up at the prompt leaves no keys or
    // database behind.
    auto password = ReadPassword("Password for " + adminName, true);
    if (!password || password->size() < 8)
        return Fail("the administrator needs a password of at least 8 characters");

    std::string error;
    if (!MakeCertificates(folder, names, error, caKeyOut)) return Fail(error);
    auto store = Store::Open(config.database, folder, error);
    if (!store) return Fail(error);
    User admin;
    admin.name = adminName;
    admin.role = Role::kAdministrator;
    admin.passwordHash = HashPassword(*password);
    admin.createdAt = NowMs();
    if (!store->CreateUser(admin)) return Fail("cannot create the administrator");
    store->Audit("system", "user.add", adminName, R"({"role":"administrator"})", NowMs());

    // The configuration is written last: a folder without it is not taken for a finished one.
    const std::string conf = folder + "/console.conf";
    // Written under a second name and renamed, so that console.conf appears complete or not at
    // all.
    const std::string temp = conf + ".new";
    if (!configFile.empty()) {
        // A link keeps one configuration, the administrator's file, for every command that takes the folder.
        std::remove(temp.c_str());
        // symlink fails when the name is already taken, hence the removal of a leftover from an
        // earlier run just before.
        if (symlink(configFile.c_str(), temp.c_str()) != 0) return Fail("cannot write " + conf);
    } else {
        std::ofstream out(temp, std::ios::trunc);
        out << config.Text();
        // Pushes the text out now, so that a full disk shows in the stream's state before the
        // rename rather than unnoticed in the destructor.
        out.flush();
        if (!out) return Fail("cannot write " + conf);
    }
    if (std::rename(temp.c_str(), conf.c_str()) != 0) return Fail("cannot write " + conf);

    std::cout << "Data folder " << folder << " is ready.\n"
              << "Give the agent's installer:\n"
              << "  SERVERCA=" << folder << "/ca.crt\n"
              << "  SERVERADDRESS=" << names.front() << "\n"
              << "Start the server with: "
              << (installed ? "systemctl start halvex-console" : "halvex-console serve " + folder) << "\n";
    if (!caKeyOut.empty())
        std::cout << "The CA's key is in " << caKeyOut << ", not in the folder: keep it offline; "
                  << "'halvex-console cert renew " << folder << " --ca-key " << caKeyOut << "' needs it.\n";
    if (names.front().size() > 15)
        std::cout << "Note: the agent keeps at most 15 characters of its server address; '" << names.front()
                  << "' is longer, give the agent a shorter name or the address.\n";
    return 0;
}

// Runs add, passwd, remove and list against the folder's store. Too few words give the usage text
// and exit code 2, other failures 1. Every change is followed by an audit entry under the actor
// 'command line', which sets it apart from the 'system' entry of InitCommand.
int UserCommand(const Args& args)
{
    Parsed p = Parse(args, {"role"}, {});
    if (!p.error.empty()) return Fail(p.error);
    if (p.positional.size() < 2) {
        PrintUsage();
        return 2;
    }
    const std::string verb = p.positional[0];
    Config config;
    auto store = OpenFolder(p.positional[1], config);
    if (!store) return 1;
    // Handled before the count below, because list is the one verb without a user name.
    if (verb == "list") {
        for (const auto& u : store->ListUsers())
            std::cout << u.name << "\t" << RoleName(u.role) << (u.totpEnabled ? "\tsecond factor" : "")
                      << "\n";
        return 0;
    }
    if (p.positional.size() != 3) return Fail("user " + verb + " takes a data folder and a user name");
    const std::string name = p.positional[2];
    const std::int64_t now = NowMs();
    if (verb == "add") {
        if (!ValidUserName(name)) return Fail("user names are letters, digits and . _ - @ (at most 64)");
        auto role = RoleFromName(p.One("role", "operator"));
        if (!role) return Fail("--role is administrator, operator, viewer or metrics");
        // Spares the administrator typing a password for a name already taken. CreateUser is still
        // checked afterwards, since the name may be taken while the prompt waits.
        if (store->GetUserByName(name)) return Fail("user " + name + " exists");
        auto password = ReadPassword("Password for " + name, true);
        if (!password || password->size() < 8) return Fail("a password has at least 8 characters");
        User u;
        u.name = name;
        u.role = *role;
        u.passwordHash = HashPassword(*password);
        u.createdAt = now;
        if (!store->CreateUser(u)) return Fail("user " + name + " exists");
        store->Audit("command line", "user.add", name, nlohmann::json{{"role", RoleName(*role)}}.dump(), now);
        std::cout << "user " << name << " added (" << RoleName(*role) << ")\n";
        return 0;
    }
    // From here on the user must exist. An unknown verb is therefore reported as such only when
    // the name is a known one; otherwise the missing user is named first.
    auto user = store->GetUserByName(name);
    if (!user) return Fail("no user " + name);
    if (verb == "passwd") {
        auto password = ReadPassword("New password for " + name, true);
        if (!password || password->size() < 8) return Fail("a password has at least 8 characters");
        // The new hash is stored before the sessions are deleted, so that the old password cannot
        // open another session in between.
        user->passwordHash = HashPassword(*password);
        store->UpdateUser(*user);
        store->DeleteUserSessions(user->id, "");  // whoever knew the old password is logged out
        store->Audit("command line", "user.password", name, "{}", now);
        std::cout << "password of " << name << " changed\n";
        return 0;
    }
    if (verb == "remove") {
        // Counts administrators only when one is being removed; at a count of 1 the removal is
        // refused, as nobody would be left to manage the others.
        if (user->role == Role::kAdministrator && store->CountAdministrators() <= 1)
            return Fail(name + " is the last administrator");
        store->DeleteUser(user->id);
        store->Audit("command line", "user.remove", name, "{}", now);
        std::cout << "user " << name << " removed\n";
        return 0;
    }
    return Fail("unknown user command '" + verb + "'");
}

// Walks through the devices page by page. Text lines are printed as each page arrives, while JSON
// is gathered in memory and printed as one object at the end.
int DevicesCommand(const Args& args)
{
    Parsed p = Parse(args, {}, {"json"});
    if (!p.error.empty()) return Fail(p.error);
    if (p.positional.size() != 1) return Fail("devices takes one data folder");
    Config config;
    auto store = OpenFolder(p.positional[0], config);
    if (!store) return 1;
    DeviceQuery q;
    q.limit = 1000;
    nlohmann::json list = nlohmann::json::array();
    std::int64_t total = 0;
    // A page with fewer devices than the limit is the last. With 2500 devices the offsets are 0,
    // 1000 and 2000, and the third page, with 500, ends the loop; with exactly 1000 a second,
    // empty page ends it.
    for (q.offset = 0;; q.offset += q.limit) {
        auto page = store->ListDevices(q);
        total = page.total;
        for (const auto& d : page.devices) {
            if (p.Has("json")) {
                // last_seen stays a plain number of milliseconds here; only the text form goes
                // through Time.
                list.push_back({{"id", d.id},
                                {"name", d.name},
                                {"admission", d.admission == Admission::kAdmitted ? "admitted" : "pending"},
                                {"online", d.online},
                                {"last_seen", d.lastSeen},
                                {"os", d.osName},
                                {"cpu", d.cpu},
                                {"memory", d.memory},
                                {"open_alerts", d.openAlerts}});
            } else {
                std::cout << Sanitize(d.name, 256) << "\t" << (d.online ? "online" : "offline") << "\t"
                          << (d.admission == Admission::kAdmitted ? "admitted" : "pending") << "\t"
                          << Time(d.lastSeen) << "\t" << Sanitize(d.osName, 256) << "\n";
            }
        }
        if (page.devices.size() < static_cast<std::size_t>(q.limit)) break;
    }
    // By default dump throws on text that is not valid UTF-8. The replace handler writes U+FFFD
    // for the bad bytes instead, so one odd name does not lose the whole list.
    if (p.Has("json"))
        // ASCII only: C1 controls in names are escaped like the C0 ones, never sent to a terminal raw.
        std::cout << nlohmann::json{{"total", total}, {"devices", list}}.dump(
                         -1, ' ', true, nlohmann::json::error_handler_t::replace)
                  << "\n";
    return 0;
}

}  // namespace console
