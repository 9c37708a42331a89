// Tests of the header classes: which class a name gives, what each class
// reads from its value, what its setters write, and which values it refuses.

#include "stack/base/NvException.h"
#include "stack/sip/NvSipHeaders.h"
#include "stack/sip/NvSipParseException.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

NvHandle<NvSipHeader> create(const std::string& name, const std::string& value) {
    return NvSipHeader::sCreate(name, value);
}

template <class H>
NvHandle<H> make(const std::string& name, const std::string& value) {
    NvHandle<H> header = create(name, value).cast<H>();
    EXPECT_TRUE(header) << name << ": " << value;
    return header;
}

// The parse error `value` raises for header `name`; fails the test when the
// value is accepted.
std::string headerError(const std::string& name, const std::string& value) {
    try {
        const auto header = create(name, value);
        ADD_FAILURE() << name << ": '" << value << "' was accepted as '" << header->getValue().str() << "'";
    } catch (NvHandle<NvException>& e) {
        EXPECT_TRUE(e.cast<NvSipParseException>()) << e->getMessage().str();
        return e->getMessage().str();
    }
    return std::string();
}

#define EXPECT_REJECTED(name, value, words)                                                              \
    do {                                                                                                \
        const std::string reason = headerError(name, value);                                            \
        EXPECT_NE(reason.find(words), std::string::npos) << name << ": '" << value << "' gave: " << reason; \
    } while (0)

// Each value must be refused for header `name` with a message containing its words.
void expectRejected(const std::string& name, std::initializer_list<std::pair<std::string, std::string>> cases) {
    for (const auto& c : cases) EXPECT_REJECTED(name, c.first, c.second);
}

struct Rejection {
    const char* name;
    std::string value;
    const char* words;
};

std::string line(const NvHandle<NvSipHeader>& header) {
    std::string text;
    header->appendTo(text);
    return text;
}

}  // namespace

// ---------------------------------------------------------------- factory

TEST(SipHeaderFactory, FullCompactAndAnyCaseNamesGiveTheirClass) {
    const struct {
        NvSipHeaderID id;
        const char* canonical;
        const char* value;
        std::vector<const char*> names;
    } cases[] = {
        {NvSipHeaderID::Via, "Via", "SIP/2.0/UDP a.example.com", {"Via", "v", "V", "vIa"}},
        {NvSipHeaderID::CallID, "Call-ID", "x@y", {"call-id", "I"}},
        {NvSipHeaderID::From, "From", "<sip:a@example.com>", {"From", "f"}},
        {NvSipHeaderID::To, "To", "<sip:a@example.com>", {"TO", "t"}},
        {NvSipHeaderID::Contact, "Contact", "<sip:a@example.com>", {"m"}},
        {NvSipHeaderID::RecordRoute, "Record-Route", "<sip:p.example.com;lr>", {"record-route"}},
        {NvSipHeaderID::Route, "Route", "<sip:p.example.com;lr>", {"Route"}},
        {NvSipHeaderID::CSeq, "CSeq", "1 INVITE", {"cseq"}},
        {NvSipHeaderID::MaxForwards, "Max-Forwards", "70", {"Max-Forwards"}},
        {NvSipHeaderID::ContentLength, "Content-Length", "0", {"l", "CONTENT-LENGTH"}},
        {NvSipHeaderID::ContentType, "Content-Type", "text/plain", {"c"}},
        {NvSipHeaderID::Supported, "Supported", "timer", {"k"}},
        {NvSipHeaderID::Require, "Require", "100rel", {"Require"}},
        {NvSipHeaderID::SessionExpires, "Session-Expires", "90", {"x"}},
        {NvSipHeaderID::MinSE, "Min-SE", "90", {"min-se"}},
        {NvSipHeaderID::RSeq, "RSeq", "1", {"rseq"}},
        {NvSipHeaderID::RAck, "RAck", "1 1 INVITE", {"RAck"}},
        {NvSipHeaderID::Replaces, "Replaces", "a@b;to-tag=1;from-tag=2", {"Replaces"}},
        {NvSipHeaderID::RetryAfter, "Retry-After", "5", {"Retry-After"}},
        {NvSipHeaderID::Event, "Event", "refer", {"o"}},
        {NvSipHeaderID::ReferTo, "Refer-To", "<sip:c@example.com>", {"r"}},
        {NvSipHeaderID::Authorization, "Authorization", "Digest a=b", {"authorization"}},
        {NvSipHeaderID::ProxyAuthorization, "Proxy-Authorization", "Digest a=b", {"Proxy-Authorization"}},
        {NvSipHeaderID::WWWAuthenticate, "WWW-Authenticate", "Digest a=b", {"www-authenticate"}},
        {NvSipHeaderID::ProxyAuthenticate, "Proxy-Authenticate", "Digest a=b", {"Proxy-Authenticate"}},
    };
    for (const auto& c : cases) {
        for (const char* name : c.names) {
            EXPECT_EQ(NvSipHeader::sIdOf(name), c.id) << name;
            const auto header = create(name, c.value);
            EXPECT_EQ(header->getID(), c.id) << name;
            EXPECT_EQ(header->getName().str(), c.canonical) << name;
            EXPECT_EQ(header->isCompact(), std::string(name).size() == 1) << name;
        }
    }
}

TEST(SipHeaderFactory, OtherNamesGiveGenericHeadersUnderTheirOwnName) {
    for (const char* name : {"Subject", "s", "e", "X-Nv-Trace", "Content-Lengthy", "Vias", "Call-IDs"}) {
        EXPECT_EQ(NvSipHeader::sIdOf(name), NvSipHeaderID::Unknown) << name;
        const auto header = create(name, "any value; at all, <really>");
        ASSERT_TRUE(header.cast<NvSipGenericHeader>()) << name;
        EXPECT_EQ(header->getName().str(), name);
        EXPECT_EQ(header->getValue().str(), "any value; at all, <really>");
        EXPECT_FALSE(header->isCompact());
        EXPECT_EQ(header->getParameters(), nullptr);
    }
}

TEST(SipHeaderFactory, NamesMustBeTokens) {
    for (const char* name : {"", "Bad Name", "Na:me", "X-\xC3\xA9t\xC3\xA9", "<Via>", "Via\t"})
        EXPECT_REJECTED(name, "value", "header name");
}

TEST(SipHeaderFactory, CompactHeadersAreWrittenWithTheirLetter) {
    const auto compact = create("i", "abc@example.com");
    EXPECT_EQ(line(compact), "i: abc@example.com");
    compact->setCompact(false);
    EXPECT_EQ(line(compact), "Call-ID: abc@example.com");
    const auto cseq = create("CSeq", "1 BYE");
    cseq->setCompact(true);  // CSeq has no compact form
    EXPECT_FALSE(cseq->isCompact());
    EXPECT_EQ(line(cseq), "CSeq: 1 BYE");

    for (NvSipHeaderID id : {NvSipHeaderID::Via, NvSipHeaderID::Contact, NvSipHeaderID::Route,
                             NvSipHeaderID::RecordRoute})
        EXPECT_TRUE(NvSipHeader::sIsCommaSeparated(id));
    for (NvSipHeaderID id : {NvSipHeaderID::From, NvSipHeaderID::To, NvSipHeaderID::Supported,
                             NvSipHeaderID::Authorization, NvSipHeaderID::Unknown, NvSipHeaderID::ReferTo})
        EXPECT_FALSE(NvSipHeader::sIsCommaSeparated(id));
}

// ---------------------------------------------------------------- Via

TEST(SipViaHeader, ReadsSentProtocolHostPortAndParameters) {
    const auto via = make<NvSipViaHeader>(
        "Via", " SIP / 2.0 / TLS  proxy.example.com : 5061 ;branch=z9hG4bKabc;received=192.0.2.7;rport=5070;ttl=16");
    EXPECT_EQ(via->getProtocol().str(), "SIP/2.0");
    EXPECT_EQ(via->getTransport().str(), "TLS");
    EXPECT_EQ(via->getHost().str(), "proxy.example.com");
    EXPECT_EQ(via->getPort(), 5061);
    EXPECT_EQ(via->getBranch().str(), "z9hG4bKabc");
    EXPECT_EQ(via->getParameters()->getValue("received").str(), "192.0.2.7");
    EXPECT_EQ(via->getParameters()->getValue("rport").str(), "5070");
    EXPECT_EQ(via->getValue().str(),
              "SIP/2.0/TLS proxy.example.com:5061;branch=z9hG4bKabc;received=192.0.2.7;rport=5070;ttl=16");
}

TEST(SipViaHeader, WritesWhatItWasBuiltWithAndReceivedAndRportAreSetOnAParsedVia) {
    NvSipViaHeader via("TCP", "192.0.2.5", 5080);
    via.setBranch("z9hG4bKbuilt");
    EXPECT_EQ(via.getValue().str(), "SIP/2.0/TCP 192.0.2.5:5080;branch=z9hG4bKbuilt");
    via.setPort(0);
    via.setTransport("UDP");
    via.setHost("[2001:db8::5]");
    EXPECT_EQ(via.getValue().str(), "SIP/2.0/UDP [2001:db8::5];branch=z9hG4bKbuilt");

    const auto parsed = make<NvSipViaHeader>("Via", "SIP/2.0/UDP client.example.com;branch=z9hG4bK7;rport");
    EXPECT_TRUE(parsed->getParameters()->isPresent("rport"));
    parsed->getParameters()->setValue("received", "198.51.100.4");
    parsed->getParameters()->setValue("rport", "40123");
    EXPECT_EQ(parsed->getValue().str(),
              "SIP/2.0/UDP client.example.com;branch=z9hG4bK7;rport=40123;received=198.51.100.4");
    parsed->getParameters()->setValue("received", "2001:db8::4");
    EXPECT_EQ(parsed->getParameters()->getValue("received").str(), "2001:db8::4");
    EXPECT_EQ(parsed->getValue().str(),
              "SIP/2.0/UDP client.example.com;branch=z9hG4bK7;rport=40123;received=2001:db8::4");
}

TEST(SipViaHeader, Rfc3261BranchesAreUniqueAndStartWithTheMagicCookie) {
    NvSipViaHeader via("UDP", "192.0.2.1", 5060);
    EXPECT_FALSE(via.hasRFC3261Branch());
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        via.setBranchRFC3261();
        const std::string branch = via.getBranch().str();
        ASSERT_EQ(branch.compare(0, 7, "z9hG4bK"), 0) << branch;
        ASSERT_GT(branch.size(), 7u + 8u) << branch;
        ASSERT_TRUE(via.hasRFC3261Branch());
        ASSERT_TRUE(seen.insert(branch).second) << "branch repeated: " << branch;
    }
    // One branch parameter, replaced each time.
    EXPECT_EQ(via.getParameters()->list().size(), 1u);
    // The cookie is exact: other cases and older branches do not count.
    via.setBranch("z9hg4bk1234");
    EXPECT_FALSE(via.hasRFC3261Branch());
    via.setBranch("1234z9hG4bK");
    EXPECT_FALSE(via.hasRFC3261Branch());
    // Parsed text carries it through.
    const auto copy = make<NvSipViaHeader>("Via", "SIP/2.0/UDP h.example.com;branch=" + *seen.begin());
    EXPECT_TRUE(copy->hasRFC3261Branch());
}

TEST(SipViaHeader, MalformedValuesAreNamed) {
    expectRejected("Via", {{"SIP/3.0/UDP host.example.com;branch=z9hG4bK1", "unsupported SIP version 3.0"},
                           {"SIP/2.0/UDP", "sent-by"}, {"SIP/2.0 UDP host.example.com", "sent-protocol"},
                           {"SIP//UDP host.example.com", "sent-protocol"},
                           {"SIP/2.0/UDP/x host.example.com", "sent-by"}, {"SIP/2.0/UDP host.example.com:0", "port"},
                           {"SIP/2.0/UDP host.example.com:70000", "port"}, {"SIP/2.0/UDP host.example.com:", "port"},
                           {"SIP/2.0/UDP [2001:db8::1", "unterminated IPv6"},
                           {"SIP/2.0/UDP [2001:db8::1]x", "text after the host"},
                           {"SIP/2.0/UDP [2001:db8:::1]", "host"}, {"SIP/2.0/UDP fe80::1", "brackets"},
                           {"SIP/2.0/UDP ho st.example.com", "host"},
                           {"SIP/2.0/UDP host.example.com;=x", "empty parameter name"},
                           {"SIP/2.0/UDP host.example.com;branch=", "empty value"},
                           {"SIP/2.0/UDP host.example.com;branch=\"open", "Unterminated"}});
}

TEST(SipViaHeader, CloneIsIndependent) {
    const auto via = make<NvSipViaHeader>("v", "SIP/2.0/UDP a.example.com;branch=z9hG4bKorig");
    NvHandle<NvSipViaHeader> copy(static_cast<NvSipViaHeader*>(via->clone()));
    copy->setBranch("z9hG4bKcopy");
    copy->setHost("b.example.com");
    EXPECT_EQ(via->getValue().str(), "SIP/2.0/UDP a.example.com;branch=z9hG4bKorig");
    EXPECT_EQ(copy->getValue().str(), "SIP/2.0/UDP b.example.com;branch=z9hG4bKcopy");
    EXPECT_TRUE(copy->isCompact());
}

// ---------------------------------------------------------------- CSeq, RAck, Call-ID

TEST(SipCSeqHeader, NumberAndMethod) {
    const auto cseq = make<NvSipCSeqHeader>("CSeq", "  4711 \t  INVITE ");
    EXPECT_EQ(cseq->getNumber(), 4711u);
    EXPECT_EQ(cseq->getMethod().str(), "INVITE");
    EXPECT_EQ(cseq->getValue().str(), "4711 INVITE");
    cseq->setNumber(4712);
    cseq->setMethod("ACK");
    EXPECT_EQ(cseq->getValue().str(), "4712 ACK");
    EXPECT_EQ(NvSipCSeqHeader(9, "NOTIFY").getValue().str(), "9 NOTIFY");

    EXPECT_EQ(make<NvSipCSeqHeader>("CSeq", "2147483647 BYE")->getNumber(), 2147483647u);
    EXPECT_EQ(make<NvSipCSeqHeader>("CSeq", "0 BYE")->getNumber(), 0u);
    expectRejected("CSeq", {{"2147483648 BYE", "2^31"}, {"4294967296 BYE", "CSeq number"},
                            {"99999999999999999999 BYE", "CSeq number"}, {"-1 BYE", "CSeq number"},
                            {"1.5 BYE", "CSeq number"}, {"1", "method"}, {"1 IN VITE", "method"},
                            {"INVITE", "CSeq number"}});
}

TEST(SipRAckHeader, ResponseNumberCSeqAndMethod) {
    const auto rack = make<NvSipRAckHeader>("RAck", "776656  1 INVITE");
    EXPECT_EQ(rack->getRSeq(), 776656u);
    EXPECT_EQ(rack->getCSeq(), 1u);
    EXPECT_EQ(rack->getMethod().str(), "INVITE");
    EXPECT_EQ(rack->getValue().str(), "776656 1 INVITE");
    EXPECT_EQ(NvSipRAckHeader(2, 3, "UPDATE").getValue().str(), "2 3 UPDATE");
    expectRejected("RAck", {{"1 INVITE", "RAck"}, {"1 2", "method"}, {"one 2 INVITE", "RAck response number"}});
}

TEST(SipCallIDHeader, WordOrWordAtWord) {
    for (const char* id : {"abc", "f81d4fae-7dec-11d0-a765-00a0c91e6bf6@192.0.2.4", "x@[2001:db8::1]",
                           "{curly}(paren)<angle>:colon\"quote/slash?\\@host"}) {
        const auto header = make<NvSipCallIDHeader>("Call-ID", std::string(" ") + id + " ");
        EXPECT_EQ(header->getCallID().str(), id);
    }
    expectRejected("Call-ID", {{"", "Call-ID"}, {"two words", "Call-ID"}, {"a@b@c", "Call-ID"}, {"@host", "Call-ID"},
                               {"abc;tag=x", "Call-ID"}});
}

// ---------------------------------------------------------------- numbers

TEST(SipNumberHeaders, RangesAndParameters) {
    EXPECT_EQ(make<NvSipMaxForwardsHeader>("Max-Forwards", "0")->getNumber(), 0u);
    EXPECT_EQ(make<NvSipMaxForwardsHeader>("Max-Forwards", "255")->getNumber(), 255u);
    expectRejected("Max-Forwards", {{"256", "above 255"}, {"70;x=1", "unexpected text"}, {"", "expected a number"}});
    EXPECT_EQ(make<NvSipContentLengthHeader>("l", "007")->getValue().str(), "7");
    EXPECT_EQ(make<NvSipRSeqHeader>("RSeq", "4294967295")->getNumber(), 4294967295u);
    EXPECT_REJECTED("RSeq", "4294967296", "RSeq");
    const auto minSE = make<NvSipMinSEHeader>("Min-SE", "90 ; x-ext = 1");
    EXPECT_EQ(minSE->getNumber(), 90u);
    EXPECT_EQ(minSE->getValue().str(), "90;x-ext=1");
}

TEST(SipSessionExpiresHeader, Refresher) {
    const auto se = make<NvSipSessionExpiresHeader>("Session-Expires", "1800 ; refresher = uas");
    EXPECT_EQ(se->getNumber(), 1800u);
    EXPECT_EQ(se->getRefresher().str(), "uas");
    se->setRefresher(NvSipSessionExpiresHeader::uacRefresher);
    EXPECT_EQ(se->getRefresher().str(), "uac");
    EXPECT_EQ(se->getValue().str(), "1800;refresher=uac");

    NvSipSessionExpiresHeader built(90);
    EXPECT_TRUE(built.getRefresher().isEmpty());
    EXPECT_EQ(built.getValue().str(), "90");
    built.setRefresher(NvSipSessionExpiresHeader::uasRefresher);
    EXPECT_EQ(built.getValue().str(), "90;refresher=uas");
}

TEST(SipRetryAfterHeader, CommentAndParameters) {
    const auto retry = make<NvSipRetryAfterHeader>("Retry-After", "18000 (back (soon)) ;duration=3600");
    EXPECT_EQ(retry->getNumber(), 18000u);
    EXPECT_EQ(retry->getComment().str(), "back (soon)");
    EXPECT_EQ(retry->getParameters()->getValue("duration").str(), "3600");
    EXPECT_EQ(retry->getValue().str(), "18000 (back (soon));duration=3600");
    expectRejected("Retry-After", {{"30 (open", "unterminated comment"}, {"(no number)", "expected a number"},
                                   {"949302838503028349304023988", "Retry-After"}});
}

// ---------------------------------------------------------------- option tags

TEST(SipOptionTagHeader, TagsCompareIgnoringCase) {
    const auto supported = make<NvSipSupportedHeader>("Supported", " 100rel ,Timer,  replaces");
    ASSERT_EQ(supported->getTags().size(), 3u);
    EXPECT_TRUE(supported->contains("timer"));
    EXPECT_TRUE(supported->contains("100REL"));
    EXPECT_FALSE(supported->contains("path"));
    supported->addTag("TIMER");
    EXPECT_EQ(supported->getTags().size(), 3u);
    supported->addTag("path");
    EXPECT_EQ(supported->getValue().str(), "100rel, Timer, replaces, path");

    EXPECT_TRUE(make<NvSipSupportedHeader>("k", "")->getTags().empty());
    EXPECT_EQ(NvSipRequireHeader("100rel").getValue().str(), "100rel");
    for (const auto& r : std::vector<Rejection>{{"Require", "100rel, ,timer", "option tag"},
                                                {"Supported", "time r", "option tag"},
                                                {"Supported", "timer,", "option tag"}})
        EXPECT_REJECTED(r.name, r.value, r.words);
}

// ---------------------------------------------------------------- token headers

TEST(SipTokenHeaders, ContentTypeEventAndParameters) {
    const auto type = make<NvSipContentTypeHeader>("c", "multipart/mixed ; boundary=\"a;b,c\"; charset=utf-8");
    EXPECT_EQ(type->getMediaType().str(), "multipart/mixed");
    EXPECT_EQ(type->getParameter("boundary").str(), "a;b,c");
    EXPECT_EQ(type->getParameter("CHARSET").str(), "utf-8");
    EXPECT_EQ(type->getValue().str(), "multipart/mixed;boundary=\"a;b,c\";charset=utf-8");
    EXPECT_EQ(NvSipContentTypeHeader("application/sdp").getValue().str(), "application/sdp");
    expectRejected("Content-Type", {{"application/", "Content-Type"}, {"/sdp", "Content-Type"},
                                    {"text plain", "Content-Type"}});

    const auto event = make<NvSipEventHeader>("Event", "dialog;id=5");
    EXPECT_EQ(event->getPackage().str(), "dialog");
    EXPECT_EQ(event->getParameter("id").str(), "5");
    EXPECT_REJECTED("o", "two words", "Event");
}

TEST(SipReplacesHeader, CallIdAndTags) {
    NvSipReplacesHeader built("call-9@192.0.2.5", "t9", "f9");
    EXPECT_EQ(built.getValue().str(), "call-9@192.0.2.5;to-tag=t9;from-tag=f9");
    EXPECT_FALSE(built.isEarlyOnly());

    const auto parsed =
        make<NvSipReplacesHeader>("Replaces", "98asjd8@example.com ; from-tag = 13 ;to-tag=12;early-only");
    EXPECT_EQ(parsed->getCallID().str(), "98asjd8@example.com");
    EXPECT_EQ(parsed->getToTag().str(), "12");
    EXPECT_EQ(parsed->getFromTag().str(), "13");
    EXPECT_TRUE(parsed->isEarlyOnly());
    EXPECT_REJECTED("Replaces", "a b;to-tag=1;from-tag=2", "Replaces");
    EXPECT_REJECTED("Replaces", ";to-tag=1", "Replaces");
}

// ---------------------------------------------------------------- authentication

TEST(SipAuthHeader, QuotedParametersMayHoldCommasAndEscapes) {
    const auto challenge = make<NvSipWWWAuthenticateHeader>(
        "WWW-Authenticate",
        "Digest realm=\"north, south\",nonce=\"x\\\"y\" ,  qop=\"auth,auth-int\", stale=FALSE,algorithm=MD5");
    EXPECT_EQ(challenge->getScheme().str(), "Digest");
    EXPECT_EQ(challenge->getParameter("realm").str(), "north, south");
    EXPECT_EQ(challenge->getParameter("nonce").str(), "x\\\"y");
    EXPECT_EQ(challenge->getParameter("QOP").str(), "auth,auth-int");
    EXPECT_EQ(challenge->getParameter("stale").str(), "FALSE");
    EXPECT_FALSE(challenge->hasParameter("opaque"));
    EXPECT_EQ(challenge->getValue().str(),
              "Digest realm=\"north, south\", nonce=\"x\\\"y\", qop=\"auth,auth-int\", stale=FALSE, algorithm=MD5");

    const auto credentials = make<NvSipAuthorizationHeader>("Authorization", "Digest username=\"alice\", nc=00000001");
    credentials->setParameter("response", "0123abcd", true);
    credentials->setParameter("nc", "00000002", false);
    credentials->setParameter("username", "bob", true);
    EXPECT_EQ(credentials->getValue().str(), "Digest username=\"bob\", nc=00000002, response=\"0123abcd\"");
    credentials->setScheme("Other");
    EXPECT_EQ(credentials->getValue().str().substr(0, 6), "Other ");
}

TEST(SipAuthHeader, Token68Credentials) {
    const auto basic = make<NvSipProxyAuthorizationHeader>("Proxy-Authorization", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(basic->getScheme().str(), "Basic");
    EXPECT_EQ(basic->getValue().str(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(make<NvSipAuthorizationHeader>("Authorization", "Bearer a.b-c_d~e+f/g")->getValue().str(),
              "Bearer a.b-c_d~e+f/g");
    // After the first item the usual auth-param rules apply.
    EXPECT_REJECTED("Authorization", "Digest realm=x, abc==", "empty value");

    for (const auto& r : std::vector<Rejection>{{"Authorization", "", "missing scheme"},
                                                {"Authorization", "Digest realm=\"x\",, nonce=y", "empty parameter"},
                                                {"Authorization", "Digest realm=\"unterminated", "Unterminated quoted string"},
                                                {"Proxy-Authenticate", "Digest a b", "malformed parameter"},
                                                {"WWW-Authenticate", "Digest realm=, nonce=1", "empty value"}})
        EXPECT_REJECTED(r.name, r.value, r.words);
}
