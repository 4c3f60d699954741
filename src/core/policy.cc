#include "core/policy.h"

#include <stdexcept>

#include "core/policy_rules.h"

namespace ratewarden {
namespace {

using token_bucket::saturate;
using token_bucket::Wide;

bool sameSettings(const PolicySettings& a, const PolicySettings& b) noexcept {
  const token_bucket::Settings& x = a.bucket;
  const token_bucket::Settings& y = b.bucket;
  return x.maxTokens == y.maxTokens && x.refillTimeMs == y.refillTimeMs &&
         x.blockDurationMs == y.blockDurationMs && x.maxPenalty == y.maxPenalty &&
         x.slidingWindow == y.slidingWindow && a.maxKeys == b.maxKeys && a.distributed == b.distributed &&
         a.penaltyDecayMs == b.penaltyDecayMs && a.storePrefix == b.storePrefix && a.onRefusal == b.onRefusal;
}

}  // namespace

Policies::Policies(RateLimiter& limiter) : limiter_(limiter) {
  home().table_.setMoveFilter(&Policies::dropOnMove, this);
}

Policies::~Policies() {
  home().table_.setMoveFilter(nullptr, nullptr);
  // Keys left in the table still name their policy's record, which then
  // goes with the table.
  for (Policy& p : policies_) {
    if (p.size == 0) home().releaseSettings(p.settingsId);
  }
}

std::string Policies::keyFor(uint32_t policy, std::string_view key) {
  std::string out(kPrefixBytes + key.size(), '\0');
  writePrefix(policy, out.data());
  out.replace(kPrefixBytes, key.size(), key);
  return out;
}

uint32_t Policies::define(std::string_view name, const PolicySettings& settings) {
  for (uint32_t i = 0; i < policies_.size(); ++i) {
    if (policies_[i].name != name) continue;
    PolicySettings asked = settings;
    if (asked.storePrefix.empty()) asked.storePrefix = std::string(name) + ':';
    if (!sameSettings(policies_[i].settings, asked)) {
      throw std::invalid_argument("policy '" + std::string(name) + "' is defined already with other settings");
    }
    return i;
  }
  const token_bucket::Settings& b = settings.bucket;
  RateLimiter::checkedSettings(name, b.maxTokens, b.refillTimeMs, b.slidingWindow, b.blockDurationMs,
                               b.maxPenalty);
  if (settings.maxKeys < 1) throw std::invalid_argument("maxKeys must be at least 1");
  if (settings.penaltyDecayMs < 0) throw std::invalid_argument("penaltyDecayMs cannot be negative");
  if (settings.distributed && settings.onRefusal != token_bucket::OnRefusal::kNone) {
    // Each process would count and hold a key on its own, which is not what
    // a budget shared through a store promises.
    throw std::invalid_argument(
        "onRefusal cannot be used with distributed: the store keeps no count of a key's refusals, so each process "
        "would count them and hold the key on its own");
  }
  if (policies_.size() >= kMaxPolicies) throw std::length_error("too many policies on one RateWarden");
  Policy p;
  p.name = std::string(name);
  p.settings = settings;
  if (p.settings.storePrefix.empty()) p.settings.storePrefix = p.name + ':';
  policies_.reserve(policies_.size() + 1);
  // The policy holds its settings record for as long as it lives, so its
  // keys neither make one of their own nor count as its users.
  p.settingsId = home().acquireSettings(b);
  policies_.push_back(std::move(p));
  return static_cast<uint32_t>(policies_.size() - 1);
}

Policies::Policy& Policies::policyOf(std::string_view tableKey) {
  if (tableKey.size() < kPrefixBytes || tableKey[0] != kKeyMark || indexOf(tableKey) >= policies_.size()) {
    throw std::invalid_argument("not a policy key");
  }
  return policies_[indexOf(tableKey)];
}

Slot* Policies::insertFresh(Policy& p, std::string_view tableKey, int64_t now, const SlotTable::Miss* miss) {
  RateLimiter& l = limiter_;
  const token_bucket::Settings& b = p.settings.bucket;
  uint32_t extraId = 0;
  if (p.settings.distributed && l.storage_ != nullptr) {
    std::string shared;
    shared.reserve(p.settings.storePrefix.size() + tableKey.size() - kPrefixBytes);
    shared.append(p.settings.storePrefix).append(tableKey.substr(kPrefixBytes));
    extraId = l.home_.extras_.add(SlotHome::ExtraRecord{std::move(shared), 0, 0, 0});
  }
  bool inserted = false;
  Slot* s;
  try {
    s = miss != nullptr ? l.home_.table_.insert(tableKey, *miss, inserted) : l.home_.table_.insert(tableKey, inserted);
  } catch (...) {
    if (extraId != 0) l.home_.extras_.remove(extraId);
    throw;
  }
  s->settings = p.settingsId;
  s->extra = extraId;
  s->flags = static_cast<uint8_t>(SlotHome::kPolicyKey | (b.slidingWindow ? SlotHome::kSliding : 0) |
                                  (extraId != 0 ? SlotHome::kShared : 0) |
                                  (p.settings.onRefusal != token_bucket::OnRefusal::kNone ? SlotHome::kRefusalRule : 0));
  s->tokens = b.maxTokens;
  s->lastRefillMs = now;
  s->blockedUntilMs = 0;
  ++p.size;
  noteRestAt(policy_rules::soonestRest(b, now));
  return s;
}

Slot* Policies::make(Policy& p, std::string_view tableKey, int64_t now, const SlotTable::Miss* miss) {
  if (p.size >= p.settings.maxKeys) {
    evictFor(p, now);
    miss = nullptr;  // the eviction changed the table under the lookup
  }
  return insertFresh(p, tableKey, now, miss);
}

void Policies::applyRefusalRule(const SlotHome::Found& f, const token_bucket::Settings& settings,
                                int64_t blockedUntil, admission::Outcome outcome, int64_t now,
                                RateLimiter::RateLimitInfo* info) noexcept {
  const token_bucket::OnRefusal rule = policies_[indexOf(f.ref->key())].settings.onRefusal;
  // A longer hold never makes a key at rest sooner: the walk's times stand.
  const int64_t refusals = admission::answerRefusal(home(), f.ref, rule, settings, blockedUntil, outcome, now);
  if (info == nullptr) return;
  info->refusals = refusals;
  info->blockedUntilMs = f.ref->blockedUntilMs > now ? f.ref->blockedUntilMs : 0;
}

void Policies::describeRefusals(const Policy& p, Slot& s, int64_t now, RateLimiter::RateLimitInfo& info) const noexcept {
  if (p.settings.onRefusal == token_bucket::OnRefusal::kNone) return;
  const bool blocked = s.blockedUntilMs > now;
  info.blockedUntilMs = blocked ? s.blockedUntilMs : 0;
  if (blocked || refilled(s, now).tokens < home().ceilingOf(s)) info.refusals = home().refusals(&s);
}

void Policies::decay(Slot& s, int64_t now) noexcept {
  if ((s.flags & SlotHome::kPolicyKey) == 0 || s.extra == 0) return;
  const Policy& p = policies_[indexOf(s.key())];
  if (p.settings.penaltyDecayMs <= 0) return;
  SlotHome::ExtraRecord& e = home().extras_[s.extra];
  if (policy_rules::decayDue(p.settings.penaltyDecayMs, e.penaltyPoints, e.penaltyAtMs, now)) {
    home().setPenaltyPoints(s, 0);  // never allocates: the record exists
  }
}

token_bucket::Refill Policies::refilled(const Slot& s, int64_t now) const noexcept {
  return token_bucket::refill(home().settingsOf(s), home().ceilingOf(s), s.tokens, s.lastRefillMs, now);
}

policy_rules::Key Policies::keyOf(const Slot& s) const noexcept {
  policy_rules::Key k;
  k.tokens = s.tokens;
  k.lastRefillMs = s.lastRefillMs;
  k.blockedUntilMs = s.blockedUntilMs;
  k.penaltyPoints = home().penaltyPointsOf(s);
  if ((s.flags & SlotHome::kPenalised) != 0 && k.penaltyPoints == 0) k.penaltyPoints = 1;
  k.penaltyAtMs = s.extra != 0 ? home().extras_[s.extra].penaltyAtMs : 0;
  return k;
}

bool Policies::held(const Slot& s, int64_t now) const noexcept { return policy_rules::held(keyOf(s), now); }

bool Policies::atRest(const Slot& s, int64_t now) const noexcept {
  return (s.flags & SlotHome::kPolicyKey) != 0 && policy_rules::atRest(home().settingsOf(s), keyOf(s), now);
}

void Policies::drop(Slot& s) noexcept {
  --policies_[indexOf(s.key())].size;
  if (s.extra != 0) home().extras_.remove(s.extra);  // the settings record is the policy's
}

uint64_t Policies::sweepBudget() const noexcept {
  return home().table_.walkSlots() / kDecisionsPerPass + 2;
}

int64_t Policies::restAt(const Slot& s, int64_t now) const noexcept {
  const Policy& p = policies_[indexOf(s.key())];
  const int64_t decayMs = s.extra != 0 ? p.settings.penaltyDecayMs : 0;
  return policy_rules::restAt(home().settingsOf(s), decayMs, keyOf(s), now);
}

bool Policies::visitForRest(Slot& s, int64_t now) noexcept {
  if ((s.flags & SlotHome::kPolicyKey) == 0) return false;
  if ((s.flags & SlotHome::kPenalised) != 0) decay(s, now);
  // One reading of the bucket answers both questions: a key without points
  // whose rest time has come is at rest, and any other is kept until then.
  const int64_t at = restAt(s, now);
  if (at <= now && home().penaltyPointsOf(s) == 0) {
    drop(s);
    home().table_.removeDuringWalk(&s);
    return true;
  }
  if (at < passRestAt_) passRestAt_ = at;
  return false;
}

bool Policies::dropOnMove(void* context, Slot& s) noexcept {
  auto* self = static_cast<Policies*>(context);
  if ((s.flags & SlotHome::kPolicyKey) == 0) return false;
  const int64_t now = self->lastNow_;
  // As the walk reads a key: due points go first, then one reading answers.
  if ((s.flags & SlotHome::kPenalised) != 0) self->decay(s, now);
  const int64_t at = self->restAt(s, now);
  if (at <= now && self->home().penaltyPointsOf(s) == 0) {
    self->drop(s);
    return true;
  }
  // Moved, maybe behind the walk: the next walk must come by then.
  if (at < self->passRestAt_) self->passRestAt_ = at;
  self->noteRestAt(at);
  return false;
}

void Policies::walkStep(int64_t now) noexcept {
  if (passLeft_ == 0) {
    // A new pass: the current array once, and what is left of a rebuild's old one.
    passLeft_ = home().table_.walkSlots();
    passRestAt_ = INT64_MAX;
    pendingRestAt_ = INT64_MAX;
  }
  SlotTable& t = home().table_;
  const uint64_t budget = sweepBudget() < passLeft_ ? sweepBudget() : passLeft_;
  passLeft_ -= budget;
  bool removed = false;
  t.walk(sweepCursor_, budget, [&](Slot& s) {
    removed |= visitForRest(s, now);
    return true;
  });
  if (removed) t.endWalk();
  if (passLeft_ == 0) {
    nextWalkAt_ = passRestAt_ < pendingRestAt_ ? passRestAt_ : pendingRestAt_;
  }
}

void Policies::sweepAll(int64_t now) noexcept {
  SlotTable& t = home().table_;
  SlotTable::WalkCursor cursor;
  bool removed = false;
  // The old array of a rebuild counts too: walk both in full.
  t.walk(cursor, t.walkSlots(), [&](Slot& s) {
    removed |= visitForRest(s, now);
    return true;
  });
  if (removed) t.endWalk();
}

void Policies::evictFor(Policy& p, int64_t now) {
  SlotTable& t = home().table_;
  const uint32_t index = static_cast<uint32_t>(&p - policies_.data());
  policy_rules::EvictionSample<Slot*> sample;
  // A whole pass at most: the policy holds maxKeys keys, so it meets them.
  t.walk(evictCursor_, t.walkSlots(), [&](Slot& s) {
    if ((s.flags & SlotHome::kPolicyKey) == 0 || indexOf(s.key()) != index) return true;
    return sample.offer(&s, held(s, now), atRest(s, now), s.lastRefillMs);
  });
  Slot* chosen = nullptr;
  if (!sample.chosen(&chosen)) return;  // none met: the count was off; let the key in
  drop(*chosen);
  t.remove(chosen);
}

bool Policies::tryRequest(std::string_view tableKey, std::string_view identifier, int64_t cost) {
  Maker maker{*this, policyOf(tableKey)};
  RateLimiter& l = limiter_;
  if (cost > 1 && maker.policy.settings.distributed && l.storage_ != nullptr && !l.storage_->holdsBudget()) {
    throw std::invalid_argument(Limiter::kSharedCostMessage);
  }
  const bool allowed = l.admit(tableKey, identifier, cost, nullptr, &maker);
  // A listed identifier decides before the clock is read.
  sweep(maker.now != Maker::kUnread ? maker.now : l.clock_.nowMs());
  return allowed;
}

RateLimiter::Decision Policies::tryRequestWithInfo(std::string_view tableKey, std::string_view identifier,
                                                   int64_t cost) {
  Maker maker{*this, policyOf(tableKey)};
  Policy& p = maker.policy;
  RateLimiter& l = limiter_;
  if (cost > 1 && p.settings.distributed && l.storage_ != nullptr && !l.storage_->holdsBudget()) {
    throw std::invalid_argument(Limiter::kSharedCostMessage);
  }
  RateLimiter::Decision d;
  d.allowed = l.admit(tableKey, identifier, cost, &d.info, &maker);
  const int64_t now = maker.now != Maker::kUnread ? maker.now : l.clock_.exactNowMs();
  // A listed identifier decides without making the key: a key not held
  // then reports as a fresh one.
  if (d.info.reset == 0 && d.info.limit == 0 && l.home_.table_.find(tableKey) == nullptr) d.info = policy_rules::freshInfo(p.settings.bucket, now);
  sweep(now);
  return d;
}

RateLimiter::RateLimitInfo Policies::getRateLimitInfo(std::string_view tableKey) {
  const Policy& p = policyOf(tableKey);
  RateLimiter& l = limiter_;
  Slot* s = l.home_.table_.find(tableKey);
  if (s == nullptr) return policy_rules::freshInfo(p.settings.bucket, l.clock_.exactNowMs());
  const int64_t now = l.clock_.exactNowMs();
  if ((s->flags & SlotHome::kPenalised) != 0) decay(*s, now);
  RateLimiter::RateLimitInfo info = l.getRateLimitInfo(tableKey);
  describeRefusals(p, *s, now, info);
  return info;
}

int64_t Policies::getTokens(std::string_view tableKey) {
  const Policy& p = policyOf(tableKey);
  RateLimiter& l = limiter_;
  Slot* s = l.home_.table_.find(tableKey);
  if (s == nullptr) return p.settings.bucket.maxTokens;
  const int64_t now = l.clock_.nowMs();
  if ((s->flags & SlotHome::kPenalised) != 0) decay(*s, now);
  // As a refill would leave it, so that a key at rest reads the same held
  // or dropped; the bucket itself is not touched.
  return refilled(*s, now).tokens;
}

void Policies::addPenalty(std::string_view tableKey, int64_t points) {
  Policy& p = policyOf(tableKey);
  RateLimiter& l = limiter_;
  if (p.settings.bucket.maxPenalty <= 0) return;
  const int64_t now = l.clock_.nowMs();
  Slot* s = l.home_.table_.find(tableKey);
  if (s == nullptr) {
    if (points == 0) return;
    s = make(p, tableKey, now, nullptr);
  } else if ((s->flags & SlotHome::kPenalised) != 0) {
    decay(*s, now);
  }
  l.home_.setPenaltyPoints(*s, saturate(Wide(l.home_.penaltyPointsOf(*s)) + points));
  if (s->extra != 0) l.home_.extras_[s->extra].penaltyAtMs = now;
  noteRestAt(restAt(*s, now));
}

void Policies::removePenalty(std::string_view tableKey, int64_t points) {
  policyOf(tableKey);
  RateLimiter& l = limiter_;
  Slot* s = l.home_.table_.find(tableKey);
  if (s == nullptr) return;
  const int64_t now = l.clock_.nowMs();
  if ((s->flags & SlotHome::kPenalised) != 0) decay(*s, now);
  l.removePenalty(tableKey, points);
  noteRestAt(restAt(*s, now));
}

bool Policies::refund(std::string_view tableKey, int64_t cost) {
  const Policy& p = policyOf(tableKey);
  RateLimiter& l = limiter_;
  Slot* s = l.home_.table_.find(tableKey);
  if (s == nullptr) return false;
  const int64_t now = l.clock_.nowMs();
  l.refillAndMirror(SlotHome::Found{s}, now);
  // A refused request took no token: the counted refusals, the latest
  // requests, are taken back first (a running wait stays as it is).
  RateLimiter::RateLimitInfo counted;
  describeRefusals(p, *s, now, counted);
  if (counted.refusals > 0) {
    const int64_t back = cost < counted.refusals ? cost : counted.refusals;
    l.home_.setRefusals(s, counted.refusals - back);
    cost -= back;
    if (cost == 0) return true;
  }
  const int64_t ceiling = l.home_.ceilingOf(*s);
  s->tokens = policy_rules::refunded(s->tokens, ceiling, cost);
  noteRestAt(restAt(*s, now));
  if ((s->flags & SlotHome::kShared) != 0 && l.storage_ != nullptr && !l.storage_->holdsBudget()) {
    try {
      l.storage_->release(l.home_.distributedKeyOf(SlotHome::Found{s}), cost);
    } catch (...) {
      // the shared count misses the refund; the local one stands
    }
  }
  return true;
}

bool Policies::forget(std::string_view tableKey) {
  policyOf(tableKey);
  RateLimiter& l = limiter_;
  Slot* s = l.home_.table_.find(tableKey);
  if (s == nullptr) return false;
  drop(*s);
  l.home_.table_.remove(s);
  return true;
}

}  // namespace ratewarden
