/*
 * Checks the limits that protect the front by calling the guards directly, without a connection. A
 * test builds FrontOptions with small bounds, makes one or more ProtocolGuards from them, and
 * feeds in resets, header fields or request bytes up to a bound and just past it. Time comes from
 * a hand-moved clock where refilling matters. What belongs to one stream or call is kept in a
 * meter passed to each call, while guards that share a HeldRequestBytes count against common
 * totals, as connections of one server would.
 */
#include "http2_front/protocol_guards.h"

#include <gmock/gmock.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http2_front/tests/test_peers.h"

namespace corvane::http2_front::detail {
namespace {

using std::chrono::milliseconds;

// A steady clock that moves only when told to.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  void advance(milliseconds by) { now += by; }
  // The returned function keeps a pointer to this clock, so the clock must outlive the budget or
  // guards that use it and must stay where it is.
  SteadyClock source() {
    return [this] { return now; };
  }
};

TEST(ResetBudgetTest, SpendsTheBurstAndRegainsTokensAtTheRateUpToTheBurst) {
  struct Step {
    milliseconds after;  // time passed since the previous step
    bool spent;
  };
  const struct {
    std::string name;
    uint32_t burst;
    // Tokens regained per second. At 4, a wait of 125 ms brings half a token; the waits are chosen
    // so that the fractions are exact in binary and the sums reach a whole token without rounding.
    double perSecond;
    std::vector<Step> steps;
  } cases[] = {
      {"no refill: exactly the burst",
       3,
       0,
       {{milliseconds(0), true},
        {milliseconds(0), true},
        {milliseconds(0), true},
        {milliseconds(0), false},
        {std::chrono::hours(1), false}}},
      {"tokens come back at the rate, fractions included",
       2,
       4,
       {{milliseconds(0), true},
        {milliseconds(0), true},
        {milliseconds(0), false},
        {milliseconds(125), false},  // half a token
        {milliseconds(125), true},   // the other half
        {milliseconds(0), false},
        {milliseconds(375), true},  // one and a half tokens
        {milliseconds(0), false},
        {milliseconds(125), true}}},  // the half kept, and another
      {"never more than the burst, however long the wait",
       2,
       4,
       {{milliseconds(0), true},
        {milliseconds(0), true},
        {std::chrono::seconds(10), true},
        {milliseconds(0), true},
        {milliseconds(0), false}}},
      {"a refused reset costs nothing",
       1,
       1,
       {{milliseconds(0), true}, {milliseconds(500), false}, {milliseconds(500), true}, {milliseconds(0), false}}},
  };
  for (const auto& c : cases) {
    // A new clock and budget for each case, so tokens left over from one row cannot help the next.
    ManualClock clock;
    ResetBudget budget(c.burst, c.perSecond, clock.source());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // Time moves before the spend, so a step's wait already counts for its own result. In the
      // last case the refusal at 500 ms leaves its half token in place, and the next 500 ms
      // complete it.
      clock.advance(c.steps[i].after);
      EXPECT_EQ(budget.spend(), c.steps[i].spent) << c.name << ", step " << i;
    }
  }
}

TEST(ProtocolGuardsTest, OnlyResetsOfStreamsWhoseAnswerIsIncompleteSpendTheBudget) {
  ManualClock clock;
  FrontOptions options;
  options.resetBurst = 2;
  options.resetsPerSecond = 1;
  ProtocolGuards guards(options, clock.source());

  // Ten free resets against a burst of 2: if they cost tokens, the third would already fail, and
  // so would the two paid ones that follow.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(guards.onPeerReset(/*answerComplete=*/true)) << i;
  EXPECT_TRUE(guards.onPeerReset(false));
  EXPECT_TRUE(guards.onPeerReset(false));
  EXPECT_FALSE(guards.onPeerReset(false)) << "the burst is spent";
  EXPECT_TRUE(guards.onPeerReset(true)) << "answered streams stay free to reset";
  // At one token a second this brings 0.75 of a token, too little to spend. The refused attempt
  // must leave it there, or the 250 ms that follow could not make it whole.
  clock.advance(milliseconds(750));
  EXPECT_FALSE(guards.onPeerReset(false));
  clock.advance(milliseconds(250));
  EXPECT_TRUE(guards.onPeerReset(false)) << "one token after one second";
  EXPECT_FALSE(guards.onPeerReset(false));
}

TEST(ProtocolGuardsTest, EveryResetTheFrontSendsSpendsTheSameBudgetButTheOneAfterACompleteAnswer) {
  ManualClock clock;
  FrontOptions options;
  options.resetBurst = 3;
  // With no refill, the three paid resets below are exactly what the budget holds, in whatever mix
  // of own and peer resets they come.
  options.resetsPerSecond = 0;
  ProtocolGuards guards(options, clock.source());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(guards.onOwnReset(/*answerComplete=*/true)) << i;
  EXPECT_TRUE(guards.onOwnReset(false));
  EXPECT_TRUE(guards.onPeerReset(false));  // the client's and the front's resets share the budget
  EXPECT_TRUE(guards.onOwnReset(false));
  EXPECT_FALSE(guards.onOwnReset(false)) << "the burst is spent";
  EXPECT_FALSE(guards.onPeerReset(false));
  EXPECT_TRUE(guards.onOwnReset(true)) << "telling the client to stop sending after its answer stays free";
}

// A field of `nameLength` and `valueLength` bytes.
std::pair<std::string, std::string> field(std::size_t nameLength, std::size_t valueLength) {
  return {std::string(nameLength, 'n'), std::string(valueLength, 'v')};
}

TEST(ProtocolGuardsTest, HeaderFieldsCountNameValueAnd32AgainstTheBound) {
  FrontOptions options;
  options.maxHeaderListBytes = 100;
  const ProtocolGuards guards(options);
  const struct {
    std::string name;
    std::vector<std::pair<std::size_t, std::size_t>> fields;  // name and value lengths
    // What onHeaderField returns for each field in turn; it must have as many entries as the
    // fields.
    std::vector<bool> kept;
  } cases[] = {
      {"one field at the bound", {{30, 38}}, {true}},
      {"one byte of name over", {{31, 38}}, {false}},
      {"one byte of value over", {{30, 39}}, {false}},
      {"empty fields count 32 each", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, {true, true, true, false}},
      {"fields adding up to the bound", {{2, 34}, {0, 0}}, {true, true}},
      {"once over, every later field is dropped", {{0, 0}, {0, 40}, {0, 0}}, {true, false, false}},
  };
  for (const auto& c : cases) {
    // One meter stands for one header list, so each case starts its count at zero.
    HeaderListMeter meter;
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      const auto [name, value] = field(c.fields[i].first, c.fields[i].second);
      // 30 + 38 + 32 makes exactly 100, which is kept. In the last case the second field brings
      // the total to 32 + 72 = 104; the third is refused although it would fit beside the first
      // alone.
      EXPECT_EQ(guards.onHeaderField(meter, name, value), c.kept[i]) << c.name << ", field " << i;
    }
    // Once a field is refused all later ones are too, so the last verdict tells whether the whole
    // list was too large.
    EXPECT_EQ(meter.tooLarge(), !c.kept.back()) << c.name;
  }
}

TEST(ProtocolGuardsTest, ANewBlockIsCountedAfreshButATooLargeStreamStaysTooLarge) {
  FrontOptions options;
  options.maxHeaderListBytes = 100;
  const ProtocolGuards guards(options);
  const auto [bigName, bigValue] = field(30, 38);    // 100 bytes
  const auto [smallName, smallValue] = field(0, 0);  // 32 bytes

  // Request trailers: their own block, as large as the headers may be.
  HeaderListMeter trailers;
  EXPECT_TRUE(guards.onHeaderField(trailers, bigName, bigValue));
  trailers.newBlock();
  // Passes only because newBlock set the count back to zero; without it the total would be 200.
  EXPECT_TRUE(guards.onHeaderField(trailers, bigName, bigValue));
  EXPECT_FALSE(trailers.tooLarge());

  // Without a new block (a response's trailers), fields keep adding up.
  HeaderListMeter sameBlock;
  EXPECT_TRUE(guards.onHeaderField(sameBlock, bigName, bigValue));
  // 100 bytes are already counted, so even an empty field, with its 32, goes over.
  EXPECT_FALSE(guards.onHeaderField(sameBlock, smallName, smallValue));

  // Headers over the bound: the trailers that follow are refused too.
  HeaderListMeter tooLarge;
  // One more byte of value makes 101. Unlike the count, the mark this leaves on the meter survives
  // newBlock, so a small trailer cannot make a refused stream acceptable again.
  EXPECT_FALSE(guards.onHeaderField(tooLarge, bigName, bigValue + "v"));
  tooLarge.newBlock();
  EXPECT_FALSE(guards.onHeaderField(tooLarge, smallName, smallValue));
  EXPECT_TRUE(tooLarge.tooLarge());
}

TEST(ProtocolGuardsTest, Http1HeaderBlocksAreBoundWholeAndWhileIncomplete) {
  FrontOptions options;
  options.maxHeaderListBytes = 100;
  options.maxHttp1BodyBytes = 7;
  const ProtocolGuards guards(options);
  const struct {
    std::size_t bytes;
    bool wholeFits;
    bool partialFits;  // that many bytes came without the block's end
  } cases[] = {
      {0, true, true},
      {99, true, true},
      {100, true, false},  // a block still open at 100 bytes ends beyond them
      {101, false, false},
  };
  for (const auto& c : cases) {
    // The same size is asked about twice because the two checks differ at the bound itself: 100
    // bytes pass as a finished block but not as an unfinished one.
    EXPECT_EQ(guards.http1HeaderBlockFits(c.bytes), c.wholeFits) << c.bytes;
    EXPECT_EQ(guards.http1PartialHeaderBlockFits(c.bytes), c.partialFits) << c.bytes;
  }
  // Twice the configured 100. The parser's own limit is looser, which leaves room for the exact
  // check above to decide first.
  EXPECT_EQ(guards.http1ParserHeaderLimit(), 200u) << "the parser's backstop";
  EXPECT_EQ(guards.http1BodyLimit(), 7u);
}

TEST(ProtocolGuardsTest, Http2LimitsFollowTheOptionsWithNghttp2sLimitersAsLooserBackstops) {
  const ProtocolGuards defaults{FrontOptions()};
  const auto settings = defaults.settings();
  // The entries are read by position, so their order in the array is part of what is checked here.
  EXPECT_EQ(settings[0].settings_id, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  EXPECT_EQ(settings[0].value, 250u);
  EXPECT_EQ(settings[1].settings_id, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE);
  EXPECT_EQ(settings[1].value, 16u << 10);
  // 16 KiB of header list plus 64 KiB, 81920 bytes in all.
  EXPECT_EQ(defaults.upstreamHeaderBlockLimit(), (16u << 10) + 64 * 1024);

  const struct {
    uint32_t burst;
    double perSecond;
    ResetRateLimit backstop;
  } cases[] = {
      {1000, 33, {2000, 66}},
      {100, 0, {200, 0}},
      {10, 2.5, {20, 6}},  // rates round up
      {10, -1, {20, 0}},
  };
  for (const auto& c : cases) {
    FrontOptions options;
    options.resetBurst = c.burst;
    options.resetsPerSecond = c.perSecond;
    // Both numbers are doubled, the rate after rounding up: 2.5 becomes 3 and then 6, where
    // doubling first would give 5. A negative rate counts as 0.
    const ResetRateLimit backstop = ProtocolGuards(options).resetBackstop();
    EXPECT_EQ(backstop.burst, c.backstop.burst) << c.burst << "/" << c.perSecond;
    EXPECT_EQ(backstop.perSecond, c.backstop.perSecond) << c.burst << "/" << c.perSecond;
  }
}

TEST(FrontOptionsTest, DefaultsAreTheProductionBounds) {
  // The values are written out rather than derived, so changing a default means changing it here
  // as well.
  const FrontOptions options;
  EXPECT_EQ(options.threads, 2);
  EXPECT_EQ(options.maxConcurrentStreams, 250u);
  EXPECT_EQ(options.maxHeaderListBytes, 16u << 10);
  EXPECT_EQ(options.maxHttp1BodyBytes, std::size_t{1} << 20);
  EXPECT_EQ(options.resetBurst, 1000u);
  EXPECT_EQ(options.resetsPerSecond, 33);
  EXPECT_EQ(options.maxHeldRequestBytes, std::size_t{128} << 20);
  // One address at its bound leaves 24 MiB of the 128 MiB for the others.
  EXPECT_EQ(options.maxHeldRequestBytesPerAddress, std::size_t{104} << 20);
  EXPECT_EQ(options.requestBytesReservedPerCall, std::size_t{4} << 10);
  // Enough for 32 calls of one address with a full 4 KiB share each; the 32 MiB below cover 256
  // addresses that use this much.
  EXPECT_EQ(options.maxReservedRequestBytesPerAddress, std::size_t{128} << 10);
  EXPECT_EQ(options.maxReservedRequestBytes, std::size_t{32} << 20);
  EXPECT_EQ(options.requestProgressTimeout, std::chrono::seconds(30));
}


// Connections from four addresses, two from the first, against bounds small
// enough to reach by hand: shares of 10 bytes per call, 25 per address and
// 40 in all; 100 per address and 150 in all beyond them.
TEST(ProtocolGuardsTest, EveryRequestByteOfUnfinishedCallsCountsByAddressAndInAll) {
  FrontOptions options;
  options.requestBytesReservedPerCall = 10;
  options.maxReservedRequestBytesPerAddress = 25;
  options.maxReservedRequestBytes = 40;
  options.maxHeldRequestBytesPerAddress = 100;
  options.maxHeldRequestBytes = 150;
  // The one count that all the guards below share. Each guard stands for a connection, and the
  // address given to it decides which per-address sum its calls join.
  auto held = std::make_shared<HeldRequestBytes>(options);
  const ProtocolGuards a1(options, &std::chrono::steady_clock::now, held, "10.0.0.1");
  const ProtocolGuards a2(options, &std::chrono::steady_clock::now, held, "10.0.0.1");  // same address
  const ProtocolGuards b(options, &std::chrono::steady_clock::now, held, "10.0.0.2");
  const ProtocolGuards c(options, &std::chrono::steady_clock::now, held, "10.0.0.3");
  // Starts as a guard that request bytes do not trip, so the later comparisons show that the
  // refusing call wrote its own reason.
  Guard over = Guard::RapidReset;

  // A call's first 10 bytes are its share; the rest counts against the bounds.
  auto large = std::make_unique<RequestBytesMeter>();
  EXPECT_TRUE(a1.onRequestData(*large, 4));
  EXPECT_TRUE(a1.onRequestData(*large, 16));  // 6 of the share, 10 counted
  // The held figure includes the share: 10 reserved and 10 counted bytes.
  EXPECT_EQ(held->heldFrom("10.0.0.1"), 20u);
  EXPECT_EQ(held->held(), 20u);

  // The address's bound covers all its connections: 90 more reach it exactly.
  RequestBytesMeter second;
  EXPECT_TRUE(a2.onRequestData(second, 10 + 80));  // 10 share, 80 counted: 90 counted from the address
  RequestBytesMeter third;
  // The first two calls took 20 of the address's 25 reserved bytes, so this one finds a share of
  // only 5. Its other 10 bring the counted bytes from 90 to exactly 100, which still passes.
  EXPECT_TRUE(a1.onRequestData(third, 5 + 10));  // the address's reserve: 25 of 25 taken
  EXPECT_EQ(held->heldFrom("10.0.0.1"), 125u);
  RequestBytesMeter refused;
  EXPECT_FALSE(a2.onRequestData(refused, 1, &over)) << "no share left for the address, and its bound is reached";
  EXPECT_EQ(over, Guard::RequestBytesPerAddress);
  EXPECT_TRUE(refused.refused());
  // Even zero bytes are turned down, so the refusal is remembered in the meter and does not depend
  // on the size of the next piece.
  EXPECT_FALSE(a2.onRequestData(refused, 0)) << "a refused call takes nothing more";

  // Another address is served: from its share, and beyond it up to the total.
  RequestBytesMeter other;
  // The counted 50 join the 100 of the first address and reach the total of 150 exactly.
  EXPECT_TRUE(b.onRequestData(other, 10 + 50));  // total counted: 150
  EXPECT_EQ(held->held(), 125u + 60u);
  RequestBytesMeter overTotal;
  EXPECT_TRUE(c.onRequestData(overTotal, 5)) << "a small call passes in its share, the bounds taken";
  EXPECT_FALSE(c.onRequestData(overTotal, 6, &over)) << "1 byte past the share, the total taken";
  EXPECT_EQ(over, Guard::RequestBytes);

  // The whole reserve: 25 + 10 + 5 taken of 40; a call finds none left.
  const ProtocolGuards d(options, &std::chrono::steady_clock::now, held, "10.0.0.4");
  RequestBytesMeter unreserved;
  // This address holds nothing yet, so its own bounds cannot be the reason; the refusal has to
  // name the total.
  EXPECT_FALSE(d.onRequestData(unreserved, 1, &over)) << "no reserve left, and the total taken";
  EXPECT_EQ(over, Guard::RequestBytes);

  // A call that is forgotten gives back all it held.
  large.reset();
  // The large call held 20 of the 125 bytes, half of them from the reserve and half counted.
  EXPECT_EQ(held->heldFrom("10.0.0.1"), 105u);
  RequestBytesMeter next;
  // Needs both halves of what came back: 10 bytes fill the freed share and 1 is counted, making
  // 141 of 150. The meter is new because the earlier one has already been refused.
  EXPECT_TRUE(d.onRequestData(next, 1 + 10)) << "the share and the bytes given back";
  // The 5 stays from the call that went over the total: it keeps the bytes it had been granted,
  // and the 6 it was refused were not added.
  EXPECT_EQ(held->held(), 105u + 60u + 5u + 11u);
}

TEST(ProtocolGuardsTest, UnfinishedRequestsAreCountedByAddressAndInAllUntilTheyEnd) {
  FrontOptions options;
  options.maxUnfinishedRequestsPerAddress = 2;
  options.maxUnfinishedRequests = 3;
  auto held = std::make_shared<HeldRequestBytes>(options);
  const ProtocolGuards a1(options, &std::chrono::steady_clock::now, held, "10.0.0.1");
  const ProtocolGuards a2(options, &std::chrono::steady_clock::now, held, "10.0.0.1");  // same address
  const ProtocolGuards b(options, &std::chrono::steady_clock::now, held, "10.0.0.2");
  Guard over = Guard::RapidReset;

  // Held by pointer so that the test can destroy this meter midway, as when a call disappears
  // before its request ends.
  auto first = std::make_unique<RequestBytesMeter>();
  RequestBytesMeter second, third, fourth, fifth;
  EXPECT_TRUE(a1.onUnfinishedRequest(*first, &over));
  EXPECT_TRUE(a1.onUnfinishedRequest(*first, &over)) << "a call counts once";
  EXPECT_TRUE(a2.onUnfinishedRequest(second, &over));
  EXPECT_FALSE(a2.onUnfinishedRequest(third, &over)) << "the address has 2, on whichever connection";
  EXPECT_EQ(over, Guard::UnfinishedRequestsPerAddress);
  // The meter that the first address was refused is accepted here: unlike a refusal of bytes, a
  // refusal for lack of a place does not stick to it.
  EXPECT_TRUE(b.onUnfinishedRequest(third, &over));
  // The second address has just one request of its own, so it is the total of 3 that refuses.
  EXPECT_FALSE(b.onUnfinishedRequest(fourth, &over)) << "the server has 3";
  EXPECT_EQ(over, Guard::UnfinishedRequests);
  EXPECT_EQ(held->unfinished(), 3u);

  // A request that ends leaves its place at once; a call forgotten unended too.
  a2.onRequestSettled(second);
  a2.onRequestSettled(second);  // once only
  // Would be 1 if settling the same call twice released two places.
  EXPECT_EQ(held->unfinished(), 2u);
  // The first address is back to one request and the server to two, so both bounds have room for
  // exactly one more.
  EXPECT_TRUE(a1.onUnfinishedRequest(fourth, &over));
  first.reset();
  EXPECT_EQ(held->unfinished(), 2u);
  // Succeeds because destroying the first meter freed its place under the address as well as in
  // the total.
  EXPECT_TRUE(a1.onUnfinishedRequest(fifth, &over));
  EXPECT_EQ(held->heldFrom("10.0.0.1"), 0u) << "no bytes held: only calls";
}

TEST(ProtocolGuardsTest, OnlyTheFirstGuardToEndAConnectionIsCountedAndEveryRefusalIs) {
  testing::RecordedStats stats;
  FrontOptions options;
  // The options hold a plain pointer, so the stats must outlive the guards; here they are declared
  // first and thus destroyed last.
  options.stats = &stats;
  ProtocolGuards first(options);
  first.endingConnection(Guard::RapidReset);
  // Must leave no trace in the counts: the single write_stall expected below comes from the second
  // guards. Which guard ended a connection is remembered per ProtocolGuards, not in the shared
  // stats.
  first.endingConnection(Guard::WriteStall);  // while the GOAWAY waits behind unread bytes
  first.refusedStream(Guard::HeaderListSize);
  first.refusedStream(Guard::HeaderListSize);
  ProtocolGuards second(options);  // another connection of the server
  second.refusedStream(Guard::RequestBytes);
  second.endingConnection(Guard::WriteStall);
  using ::testing::Pair;
  EXPECT_THAT(stats.closed(), ::testing::UnorderedElementsAre(Pair("rapid_reset", 1u), Pair("write_stall", 1u)));
  EXPECT_THAT(stats.refused(),
              ::testing::UnorderedElementsAre(Pair("header_list_size", 2u), Pair("request_bytes", 1u)));

  // Without stats the guards decide as before and count nothing.
  ProtocolGuards uncounted{FrontOptions()};
  // Stats are optional, and the two calls below must do without them rather than follow a null
  // pointer.
  EXPECT_EQ(uncounted.stats(), nullptr);
  uncounted.endingConnection(Guard::RapidReset);
  uncounted.refusedStream(Guard::StreamCap);
}

TEST(ProtocolGuardsTest, EveryGuardHasAShortNameOfItsOwn) {
  // These names are also the keys under which the stats record closed connections and refused
  // streams, so renaming one changes what is reported.
  const std::pair<Guard, std::string_view> cases[] = {
      {Guard::RapidReset, "rapid_reset"},
      {Guard::DecodedHeaderBlock, "decoded_header_block"},
      {Guard::StreamCap, "stream_cap"},
      {Guard::HeaderListSize, "header_list_size"},
      {Guard::Http1BodySize, "http1_body_size"},
      {Guard::RequestBytes, "request_bytes"},
      {Guard::IdleTimeout, "idle_timeout"},
      {Guard::HeaderTimeout, "header_timeout"},
      {Guard::WriteStall, "write_stall"},
      {Guard::ConnectionCap, "connection_cap"},
      {Guard::PerAddressCap, "per_address_cap"},
  };
  for (const auto& [guard, name] : cases) EXPECT_EQ(guardName(guard), name);
}

}  // namespace
}  // namespace corvane::http2_front::detail
