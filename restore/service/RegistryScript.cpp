/*
 * Turns the text of a registry script into a tree of keys and values; nothing here touches the
 * registry. The %name% replacements are expanded over the whole text first, then the lexer cuts
 * the result into words, quoted strings and punctuation, and a recursive-descent parser builds the
 * tree while looking one token ahead. The first error stops the work with a message and false, so
 * the tree is complete only after true. Values can only be strings, and NoRemove is the one
 * modifier accepted.
 */
#include "RegistryScript.h"

#include <cwctype>

#include "win/NoCase.h"

namespace restore {

namespace {

// A fresh token already means end of input. Punctuation is told by its kind alone and leaves text
// empty.
struct Token {
    enum Kind { End, Word, Quoted, Open, Close, Equals, Bad } kind = End;
    std::wstring text;
};

class Lexer {
public:
    explicit Lexer(const std::wstring& text) : text_(text) {}

    // Once the text is used up, each further call gives End again, so the parser can advance past
    // the last token without a check.
    Token Next()
    {
        while (pos_ < text_.size() && std::iswspace(text_[pos_])) {
            ++pos_;
        }
        Token t;
        if (pos_ >= text_.size()) {
            return t;
        }
        wchar_t c = text_[pos_];
        if (c == L'{' || c == L'}' || c == L'=') {
            ++pos_;
            t.kind = c == L'{' ? Token::Open : c == L'}' ? Token::Close : Token::Equals;
            return t;
        }
        if (c == L'\'') {
            ++pos_;
            while (pos_ < text_.size()) {
                if (text_[pos_] == L'\'') {
                    // Two quotes in a row stand for one and a single quote closes the string, so
                    // 'it''s' gives it's. An empty '' still gives a Quoted token, just with no
                    // text.
                    if (pos_ + 1 < text_.size() && text_[pos_ + 1] == L'\'') {
                        t.text.push_back(L'\'');
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    t.kind = Token::Quoted;
                    return t;
                }
                t.text.push_back(text_[pos_++]);
            }
            t.kind = Token::Bad;  // unterminated quote
            return t;
        }
        // A word also ends at a brace, '=' or quote, so s'x' gives the word s and then the quoted
        // x. Blanks and those characters were handled above, so at least one character is consumed
        // here and the lexer cannot stall.
        while (pos_ < text_.size() && !std::iswspace(text_[pos_]) && text_[pos_] != L'{' &&
               text_[pos_] != L'}' && text_[pos_] != L'=' && text_[pos_] != L'\'') {
            t.text.push_back(text_[pos_++]);
        }
        t.kind = Token::Word;
        return t;
    }

private:
    // Held by reference, so the text must outlive the lexer. ParseRegistryScript keeps the
    // expanded text in a local for as long as the parser runs.
    const std::wstring& text_;
    std::size_t pos_ = 0;
};

bool IsName(const Token& t)
{
    return t.kind == Token::Word || t.kind == Token::Quoted;
}

// Keywords match in any case but only unquoted, so a key that is really called val can be written
// as 'val'.
bool SameWord(const Token& t, const wchar_t* word)
{
    if (t.kind != Token::Word) {
        return false;
    }
    return kzwin::EqualsNoCase(t.text, word);
}

class Parser {
public:
    explicit Parser(const std::wstring& text) : lexer_(text) { Advance(); }

    bool ParseScript(RegistryScript& out, std::wstring& error)
    {
        while (current_.kind != Token::End) {
            if (current_.kind != Token::Word) {
                error = L"root key name expected";
                return false;
            }
            ScriptKey root;
            root.Name = current_.text;
            root.NoRemove = true;  // a root key is never removed
            Advance();
            if (current_.kind != Token::Open) {
                error = L"'{' expected after " + root.Name;
                return false;
            }
            Advance();
            if (!ParseBody(root, error)) {
                return false;
            }
            out.Roots.push_back(std::move(root));
        }
        return true;
    }

private:
    void Advance() { current_ = lexer_.Next(); }

    // Items up to and including the closing brace.
    bool ParseBody(ScriptKey& parent, std::wstring& error)
    {
        // Entered with the opening brace already consumed. The closing one is consumed here, so
        // after a nested call current_ is the next item of the outer key.
        for (;;) {
            if (current_.kind == Token::Close) {
                Advance();
                return true;
            }
            if (current_.kind == Token::End || current_.kind == Token::Bad) {
                error = L"'}' expected";
                return false;
            }
            if (SameWord(current_, L"val")) {
                Advance();
                if (!IsName(current_)) {
                    error = L"value name expected";
                    return false;
                }
                ScriptValue value;
                value.Name = current_.text;
                Advance();
                if (!ParseAssignment(value.Data, error)) {
                    return false;
                }
                parent.Values.push_back(std::move(value));
                continue;
            }
            ScriptKey key;
            if (SameWord(current_, L"NoRemove")) {
                key.NoRemove = true;
                Advance();
            } else if (SameWord(current_, L"ForceRemove") || SameWord(current_, L"Delete")) {
                // Refused by name, because otherwise the modifier would be taken for a key of that
                // name and the real key for its sibling.
                error = L"unsupported modifier " + current_.text;
                return false;
            }
            if (!IsName(current_)) {
                error = L"key name expected";
                return false;
            }
            key.Name = current_.text;
            Advance();
            // Without '=' the default stays unset, while = s '' sets it to an empty string.
            // ApplyKey in ServiceModule.cpp writes a default value only when one is set.
            if (current_.kind == Token::Equals) {
                std::wstring data;
                if (!ParseAssignment(data, error)) {
                    return false;
                }
                key.Default = std::move(data);
            }
            // The braces are optional: a key without them has no children, and the token after it
            // starts the next sibling.
            if (current_.kind == Token::Open) {
                Advance();
                if (!ParseBody(key, error)) {
                    return false;
                }
            }
            parent.Subkeys.push_back(std::move(key));
        }
    }

    // "= s 'text'"
    bool ParseAssignment(std::wstring& data, std::wstring& error)
    {
        // A key default comes here only after its '=' was seen, but a val item comes unchecked, so
        // the test has to be made here.
        if (current_.kind != Token::Equals) {
            error = L"'=' expected";
            return false;
        }
        Advance();
        if (!SameWord(current_, L"s")) {
            error = L"only string values (s) are supported";
            return false;
        }
        Advance();
        if (current_.kind != Token::Quoted) {
            error = L"quoted value expected";
            return false;
        }
        data = current_.text;
        Advance();
        return true;
    }

    Lexer lexer_;
    Token current_;
};

}  // namespace

// Replaced text is not scanned again, so a '%' inside a replacement stays as it is. It does become
// script text for the lexer, so a quote inside a quoted replacement has to arrive doubled. Names
// are looked up exactly, case included.
bool ExpandScriptText(const std::wstring& text, const std::map<std::wstring, std::wstring>& replacements,
                      std::wstring& out, std::wstring& error)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%') {
            out.push_back(text[i]);
            continue;
        }
        std::size_t end = text.find(L'%', i + 1);
        if (end == std::wstring::npos) {
            error = L"unterminated replacement";
            return false;
        }
        std::wstring name = text.substr(i + 1, end - i - 1);
        // Nothing between the signs means a literal one: in a%%b the second '%' is found right
        // after the first, the name is empty, and a%b comes out.
        if (name.empty()) {
            out.push_back(L'%');
        } else {
            auto found = replacements.find(name);
            if (found == replacements.end()) {
                error = L"unknown replacement %" + name + L"%";
                return false;
            }
            out += found->second;
        }
        i = end;
    }
    return true;
}

bool ParseRegistryScript(const std::wstring& text, const std::map<std::wstring, std::wstring>& replacements,
                         RegistryScript& out, std::wstring& error)
{
    std::wstring expanded;
    if (!ExpandScriptText(text, replacements, expanded, error)) {
        return false;
    }
    // Cleared only after the expansion worked. A failed expansion leaves the caller's tree as it
    // was, while a parse error leaves the roots completed before it.
    out = RegistryScript{};
    Parser parser(expanded);
    return parser.ParseScript(out, error);
}

}  // namespace restore
