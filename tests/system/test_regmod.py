"""KZRegMod on the real (Wine) registry: conditions are set up with kzregkey, the tool
runs under kzexit so the whole 32-bit exit code is seen."""
import pytest

from kzharness.winerun import exe, run

KEY = r"SYSTEM\CurrentControlSet\Services\ORVISvc"
HEADER = f"Key: {KEY}\n"
PROMPT = "Hit <Enter> to continue."
NATIVE_DELETE = "Try to delete bad key...\nLoading...\nGetting key address...\nDeleting key...\nKey was successfully deleted.\n"
CREATE_GOOD = "Creating good key...\nGood key created successfully.\n"
CREATE_BAD = "Intentionally creating bad key for testing.\nCreating BAD link key...\nNew (BAD)key created successfully.\n"
USAGE = ("Usage: KZRegMod.exe\n -i (run during install)\n -s (run silently)\n"
         " AnalyzeKey (Shows current key status only.  Makes no changes.)\n"
         " DeleteStandardKey (Deletes a standard key.  Mainly for debugging.)\n"
         " DoNotCreateStandardKey (Won't do the default behavior of creating a standard key.)\n"
         " OverwriteStandardKey (overwrite an existing good/standard key.) \n"
         " CreateBadKey (Creates a bad/currupt/link key for debugging.)\n")
GOOD_STATE = "standard DisplayName=AntiMalware Service"


def keytool(*args):
    result = run(exe("testbed/kzregkey.exe"), *args)
    assert result.rc == 0, result
    return result.stdout.strip()


def set_condition(condition):
    keytool("clear", KEY)
    if condition == "standard":
        keytool("standard", KEY, "Other Name")
    elif condition == "standard+subkey":
        keytool("standard", KEY, "Other Name")
        keytool("subkey", KEY, "Parameters")
    elif condition == "link":
        keytool("link", KEY)
    assert keytool("state", KEY).split(" ")[0] == condition.split("+")[0]


def regmod(*args, stdin=b"\n"):
    return run(exe("regmod/KZRegMod.exe"), *args, stdin=stdin, full_exit_code=True)


@pytest.fixture(autouse=True)
def clean_key():
    yield
    keytool("clear", KEY)


# condition, arguments, messages after the "Key:" line, exit code, condition afterwards
TYPICAL_RUNS = [
    ("standard", [], "Standard key found.\n", 0x4, "standard DisplayName=Other Name"),
    ("link", [], "Bad key found.\n" + NATIVE_DELETE + CREATE_GOOD, 0x16170, GOOD_STATE),
    ("absent", [], "Key not found.\n" + CREATE_GOOD, 0x160C2, GOOD_STATE),
    ("link", ["/analyzekey"], "Bad key found.\n", 0x400050, "link"),
    ("absent", ["AnalyzeKey"], "Key not found.\n", 0x4000C2, "absent"),
    ("standard", ["-AnalyzeKey", "OverwriteStandardKey"], "Standard key found.\n", 0x400004,
     "standard DisplayName=Other Name"),
    ("standard", ["DeleteStandardKey"], "Standard key found.\nTrying to delete good key...\nGood key deleted.\n",
     0x124, "absent"),
    ("standard", ["/OverwriteStandardKey"], "Standard key found.\n" + CREATE_GOOD, 0x16004, GOOD_STATE),
    ("absent", ["OverwriteStandardKey"], "Key not found.\n" + CREATE_GOOD, 0x160C2, GOOD_STATE),
    ("absent", ["DoNotCreateStandardKey"], "Key not found.\n", 0xC2, "absent"),
    ("standard", ["CreateBadKey"],
     "Standard key found.\nTrying to delete good key...\nGood key deleted.\n" + CREATE_BAD, 0x46124, "link"),
    ("link", ["-createbadkey"], "Bad key found.\n" + NATIVE_DELETE + CREATE_BAD, 0x46170, "link"),
    # A key with a subkey cannot be deleted the ordinary way, and a link cannot be
    # created where a key stands (183).
    ("standard+subkey", ["CreateBadKey"],
     "Standard key found.\nTrying to delete good key...\nUnable to delete good key.\n"
     "Intentionally creating bad key for testing.\nCreating BAD link key...\n"
     f"ERROR_ALREADY_EXISTS: {KEY}\n", 0xC2224, "standard DisplayName=Other Name"),
]


@pytest.mark.parametrize("condition,args,messages,code,after", TYPICAL_RUNS)
def test_typical_runs(condition, args, messages, code, after):
    set_condition(condition)
    result = regmod(*args, "-i")
    assert result.stdout == HEADER + messages
    assert result.exit_code == code
    assert keytool("state", KEY) == after


@pytest.mark.parametrize("args,expect_output,expect_prompt", [
    (["-s"], False, False),
    (["/S"], False, False),
    (["Silent"], False, False),
    (["-i"], True, False),
    (["INSTALL"], True, False),
    ([], True, True),
    (["/Silent", "s", "-Install", "i"], True, True),  # none of these is an accepted form
])
def test_silent_and_install_modes(args, expect_output, expect_prompt):
    set_condition("standard")
    result = regmod(*args)
    assert result.exit_code == 0x4
    expected = (HEADER + "Standard key found.\n" if expect_output else "") + (PROMPT if expect_prompt else "")
    assert result.stdout == expected


def test_prompt_discards_an_overlong_line():
    set_condition("standard")
    result = regmod(stdin=b"x" * 200_000 + b"\nsecond line\n")
    assert result.stdout == HEADER + "Standard key found.\n" + PROMPT
    assert result.exit_code == 0x4


@pytest.mark.parametrize("args,expected", [
    (["-s", "/?"], ""),
    (["/?", "-s"], USAGE + PROMPT),
    (["-i", "HELP", "DeleteStandardKey"], USAGE),
    (["AnalyzeKey", "?"], USAGE + PROMPT),
])
def test_help(args, expected):
    set_condition("standard")
    result = regmod(*args)
    assert result.stdout == expected
    assert result.exit_code == 0x200000 | (0x400000 if "AnalyzeKey" in args else 0)
    assert keytool("state", KEY) == "standard DisplayName=Other Name"  # nothing after help runs
