/*
 * Turns a method call into XML-RPC text and reads the single text out of an answer. Calls are
 * built by plain string appending, with each text escaped. For answers, expat walks the whole body
 * once: its handlers receive a ParserHolder and pass elements and characters on to an
 * AnswerParser, which tracks the path of open elements and notes a value or fault as elements
 * close. Only after the walk does decode_response judge those notes: refusal first, then bad XML,
 * fault, shape and type.
 */
#include "zelvar_plugins/cosigner_pool/xmlrpc.h"

#include <expat.h>

#include <memory>

namespace zelvar::plugins::cosigner_pool {

namespace {

// Works in one pass, so the ampersands it writes are not escaped again: a&<b becomes a&amp;&lt;b.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
}

// Collects the answer's one value, or a fault's code, while expat walks the document.
struct AnswerParser {
    // Names of the open elements, outermost first.
    std::vector<std::string> path;
    bool refused = false;
    // Set when a second value opens under params, in the same param or in another one.
    bool bad = false;

    // The answer's value: methodResponse > params > param > value.
    bool have_value = false;
    std::string value_type; // the child element naming the type; empty when untyped
    std::string value_text;
    // Above one, the answer is rejected, since value_type names only the last child.
    int value_children = 0;

    // A fault: methodResponse > fault > value > struct > member.
    bool fault = false;
    std::string member_name;
    std::string member_text;
    std::optional<std::string> fault_code;
    std::string text; // character data of the element being read

    // Matches the whole path exactly, so a value nested deeper, such as one inside an array, is
    // not taken for the answer.
    bool at(std::initializer_list<std::string_view> p) const {
        if (path.size() != p.size())
            return false;
        size_t i = 0;
        for (auto& e : p)
            if (path[i++] != e)
                return false;
        return true;
    }

    void start(const std::string& name) {
        // These tests run before name is pushed, so path still ends at the parent.
        if (at({"methodResponse", "params", "param", "value"})) {
            ++value_children;
            value_type = name;
        } else if (at({"methodResponse", "params", "param"}) && name == "value") {
            if (have_value)
                bad = true;
            have_value = true;
            value_text.clear();
        } else if (at({"methodResponse"}) && name == "fault") {
            fault = true;
        } else if (at({"methodResponse", "fault", "value", "struct"}) && name == "member") {
            member_name.clear();
            member_text.clear();
        }
        path.push_back(name);
        text.clear();
    }

    // Here path still ends with the closing element. For a value holding a string "ab", the string
    // closes first and stores "ab"; when the value itself closes, value_type is "string", so the
    // stored text stays.
    void end() {
        const std::string name = path.back();
        if (at({"methodResponse", "params", "param", "value"})) {
            if (value_type.empty())
                value_text = text;
        } else if (at({"methodResponse", "params", "param", "value", value_type})) {
            value_text = text;
        } else if (at({"methodResponse", "fault", "value", "struct", "member", "name"})) {
            member_name = text;
        } else if (path.size() == 7 &&
                   at({"methodResponse", "fault", "value", "struct", "member", "value", path[6]})) {
            // A typed member value, such as an int 4, is stored here. The size test must come
            // first because path[6] exists only at depth seven.
            member_text = text;
        } else if (at({"methodResponse", "fault", "value", "struct", "member", "value"})) {
            // An untyped value has its characters directly inside it. After a typed one,
            // member_text is already filled and is kept.
            if (member_text.empty())
                member_text = text;
        } else if (at({"methodResponse", "fault", "value", "struct", "member"})) {
            if (member_name == "faultCode")
                fault_code = member_text;
        }
        path.pop_back();
        // Clearing at each start and end tag keeps the whitespace between tags out of the next
        // element's text.
        text.clear();
    }
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
    static_cast<AnswerParser*>(data)->start(name);
}
void XMLCALL on_end(void* data, const XML_Char*) { static_cast<AnswerParser*>(data)->end(); }
// Expat may deliver one run of characters in several calls, hence the append.
void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    static_cast<AnswerParser*>(data)->text.append(s, static_cast<size_t>(len));
}

// Expat hands its handlers one user pointer, but the refusing handlers need the parser, to stop
// it, as well as the state.
struct ParserHolder {
    XML_Parser parser;
    AnswerParser* state;
};

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* h = static_cast<ParserHolder*>(data);
    // Stopping makes XML_Parse return an ordinary error; this flag lets decode_response tell a
    // refusal from malformed XML.
    h->state->refused = true;
    XML_StopParser(h->parser, XML_FALSE);
}
void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* h = static_cast<ParserHolder*>(data);
    h->state->refused = true;
    XML_StopParser(h->parser, XML_FALSE);
}

// Handlers receive the holder; these forward to the state.
void XMLCALL h_start(void* data, const XML_Char* name, const XML_Char** atts) {
    on_start(static_cast<ParserHolder*>(data)->state, name, atts);
}
void XMLCALL h_end(void* data, const XML_Char* name) {
    on_end(static_cast<ParserHolder*>(data)->state, name);
}
void XMLCALL h_text(void* data, const XML_Char* s, int len) {
    on_text(static_cast<ParserHolder*>(data)->state, s, len);
}

} // namespace

std::string encode_call(std::string_view method,
                        const std::vector<std::optional<std::string>>& params) {
    std::string out = "<?xml version=\"1.0\"?>\n<methodCall><methodName>";
    append_escaped(out, method);
    out += "</methodName><params>";
    for (const auto& p : params) {
        out += "<param><value>";
        if (p) {
            out += "<string>";
            append_escaped(out, *p);
            out += "</string>";
        } else {
            // An absent parameter still fills its place, so the ones after it keep their
            // positions.
            out += "<nil/>";
        }
        out += "</value></param>";
    }
    out += "</params></methodCall>\n";
    return out;
}

std::optional<std::string> decode_response(std::string_view body) {
    // The cap also guarantees that the size fits the int that XML_Parse takes.
    if (body.size() > max_answer_bytes)
        throw RelayError("relay answer too large");
    AnswerParser state;
    // Naming the encoding here overrides any that the document declares.
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate("UTF-8"), &XML_ParserFree);
    if (!parser)
        throw RelayError("cannot create XML parser");
    ParserHolder holder{parser.get(), &state};
    XML_SetUserData(parser.get(), &holder);
    XML_SetElementHandler(parser.get(), h_start, h_end);
    XML_SetCharacterDataHandler(parser.get(), h_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    XML_SetEntityDeclHandler(parser.get(), on_entity);
    // XML_TRUE marks the body as complete, so a truncated or empty one is an error rather than a
    // wait for more input.
    const XML_Status status =
        XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE);
    // Must precede the status test, which would otherwise report a refusal as bad XML.
    if (state.refused)
        throw RelayError("relay answer refused: document type declaration");
    if (status != XML_STATUS_OK)
        throw RelayError(std::string("relay answer is not XML: ") +
                         XML_ErrorString(XML_GetErrorCode(parser.get())));
    // Tested before the value, because a fault has no params and would fail the shape check below.
    if (state.fault) {
        // Only a number is repeated: the code is the relay's text too.
        std::string code = state.fault_code.value_or("");
        const bool numeric = !code.empty() && code.size() <= 20 &&
                             code.find_first_not_of("-0123456789") == std::string::npos;
        throw RelayError("relay fault " + (numeric ? code : std::string("?")));
    }
    if (state.bad || !state.have_value || state.value_children > 1)
        throw RelayError("unexpected relay answer");
    const std::string& type = state.value_type;
    // Whatever these types contain is dropped: an int 1 gives nullopt, not "1".
    if (type == "nil" || type == "boolean" || type == "int" || type == "i4")
        return std::nullopt;
    if (!type.empty() && type != "string")
        throw RelayError("unexpected relay answer");
    // An empty string therefore looks the same to the caller as no value at all.
    if (state.value_text.empty())
        return std::nullopt;
    return state.value_text;
}

} // namespace zelvar::plugins::cosigner_pool
