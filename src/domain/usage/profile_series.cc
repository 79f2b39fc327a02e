#include "domain/usage/profile_series.h"

#include <algorithm>
#include <unordered_set>

#include "base/format.h"

namespace domain::usage {
namespace {

void SortSegments(std::vector<Segment>& segments) {
  std::sort(segments.begin(), segments.end(),
            [](const Segment& a, const Segment& b) { return a.total != b.total ? a.total > b.total : a.key < b.key; });
}

template <class A, class B>
void AddFigures(A& target, const B& source) {
  target.total += source.total;
  target.in += source.in;
  target.out += source.out;
  target.cached += source.cached;
  target.cost_usd += source.cost_usd;
  target.cost_approx = target.cost_approx || source.cost_approx;
}

void MergeBucket(Bucket& target, const Bucket& source) {
  AddFigures(target, source);
  for (const Segment& s : source.segments) {
    auto it =
        std::find_if(target.segments.begin(), target.segments.end(), [&](const Segment& t) { return t.key == s.key; });
    if (it == target.segments.end()) {
      target.segments.push_back(s);
      continue;
    }
    AddFigures(*it, s);
    if (it->color.empty()) it->color = s.color;
  }
  SortSegments(target.segments);
}

base::Result<Series> Combine(std::vector<Series> all) {
  const Series& head = all.front();
  Series out;
  out.view = head.view;
  out.offset = head.offset;
  out.group_by = head.group_by;
  out.title = head.title;
  for (const Bucket& b : head.buckets) {
    Bucket empty;
    empty.label = b.label;
    empty.start_ms = b.start_ms;
    out.buckets.push_back(std::move(empty));
  }
  std::unordered_set<std::string> seen;
  for (const Series& s : all) {
    if (s.buckets.size() != out.buckets.size()) return kErrDifferentWindows;
    for (const AgentOption& o : s.agents) {
      if (seen.insert(o.id).second) out.agents.push_back(o);
    }
    AddFigures(out, s);
    for (size_t i = 0; i < s.buckets.size(); ++i) {
      if (s.buckets[i].start_ms != out.buckets[i].start_ms) return kErrDifferentWindows;
      MergeBucket(out.buckets[i], s.buckets[i]);
    }
  }
  return out;
}

}  // namespace

base::Result<std::shared_ptr<const Owner>> ProfileSeries::One(std::string_view profile_id) const {
  std::shared_ptr<const Owner> owner = TRY(owners_.ResolveUsage(profile_id));
  if (owner == nullptr) return kErrRuntimeNotConfigured;
  TRY(owner->RequireRuntime());
  return owner;
}

base::Result<std::vector<ProfileSeries::Source>> ProfileSeries::Sources() const {
  std::vector<Profile> listed = TRY(profiles_.List());
  std::vector<Source> sources;
  for (Profile& p : listed) {
    if (p.broken) continue;
    base::Result<std::shared_ptr<const Owner>> owner = One(p.id);
    if (!owner.ok()) return base::Wrap(owner.error(), "usage: resolve Profile " + p.id);
    sources.push_back(Source{std::move(p), std::move(*owner)});
  }
  if (sources.empty()) return kErrNoAvailableProfiles;
  return sources;
}

base::Result<Series> ProfileSeries::UsageSeries(std::string_view profile_id, const SeriesRequest& request) const {
  if (!request.all_profiles) {
    std::shared_ptr<const Owner> owner = TRY(owners_.ResolveUsage(profile_id));
    if (owner == nullptr) return kErrRuntimeNotConfigured;
    return owner->UsageSeries(request);
  }
  std::vector<Source> sources = TRY(Sources());
  LocalNow now = sources.front().owner->Now();
  std::vector<Series> all;
  for (const Source& src : sources) {
    base::Result<Series> s = src.owner->SeriesAt(request, now, src.profile.name);
    if (!s.ok()) return base::Wrap(s.error(), "usage: project Profile " + src.profile.id);
    for (AgentOption& o : s->agents) {
      if (o.id == kAssistantID) continue;
      o.id = src.profile.id + "/" + o.id;
      o.label = src.profile.name + " / " + o.label;
    }
    all.push_back(std::move(*s));
  }
  return Combine(std::move(all));
}

base::Result<std::vector<Period>> ProfileSeries::UsagePeriods(std::string_view profile_id, bool all_profiles) const {
  if (!all_profiles) {
    std::shared_ptr<const Owner> owner = TRY(owners_.ResolveUsage(profile_id));
    if (owner == nullptr) return kErrRuntimeNotConfigured;
    return owner->UsagePeriods();
  }
  std::vector<Source> sources = TRY(Sources());
  LocalNow now = sources.front().owner->Now();
  std::vector<Period> out;
  for (size_t i = 0; i < sources.size(); ++i) {
    base::Result<std::vector<Period>> periods = sources[i].owner->PeriodsAt(now);
    if (!periods.ok()) return base::Wrap(periods.error(), "usage: summarise Profile " + sources[i].profile.id);
    if (i == 0) {
      out = std::move(*periods);
      continue;
    }
    for (size_t j = 0; j < out.size() && j < periods->size(); ++j) {
      out[j].total += (*periods)[j].total;
      out[j].cost_usd += (*periods)[j].cost_usd;
      out[j].previous_total += (*periods)[j].previous_total;
      out[j].cost_approx = out[j].cost_approx || (*periods)[j].cost_approx;
    }
  }
  return out;
}

}  // namespace domain::usage
