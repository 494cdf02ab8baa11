// The record kinds of data.json as RecordList descriptors: where each list
// and its ID counter live in the document and what each kind fills in on its
// own. The store reads through them and its changes (StoreEdit) write
// through them.
#pragma once

#include "base/clock.h"
#include "core/store/record_list.h"
#include "core/store/records.h"

namespace korb::recordkinds {

void fillInNode(ProxyNode& n, const Clock& clock);
void refreshNodeCountry(ProxyNode& n, const Clock& clock);
void fillInGroup(DeviceGroup& g, const Clock& clock);
void fillInNodeGroup(NodeGroup& g, const Clock& clock);
void fillInSubSource(SubSource& s, const Clock& clock);
void fillInServer(SelfHostedServer& s, const Clock& clock);
void stampServer(SelfHostedServer& s, const Clock& clock);
void fillInCustomPolicy(CustomPolicy& p, const Clock& clock);
// Copies handed out keep empty node and link lists as "absent", the way they
// always reached JSON answers (null).
void copyOutSubSource(SubSource& s);
void copyOutServer(SelfHostedServer& s);

inline constexpr RecordList<ProxyNode> kNodes{
    .list = &StoreData::nodes,
    .nextId = &StoreData::nextNodeId,
    .fillIn = fillInNode,
    .afterChange = refreshNodeCountry,
};
inline constexpr RecordList<DeviceGroup> kGroups{
    .list = &StoreData::groups,
    .nextId = &StoreData::nextGroupId,
    .fillIn = fillInGroup,
};
inline constexpr RecordList<NodeGroup> kNodeGroups{
    .list = &StoreData::nodeGroups,
    .nextId = &StoreData::nextNodeGroupId,
    .fillIn = fillInNodeGroup,
};
inline constexpr RecordList<SubSource> kSubSources{
    .list = &StoreData::subSources,
    .nextId = &StoreData::nextSubSourceId,
    .firstId = FirstId::zeroIsOne,
    .fillIn = fillInSubSource,
    .copyOut = copyOutSubSource,
};
inline constexpr RecordList<SelfHostedServer> kServers{
    .list = &StoreData::selfHostedServers,
    .nextId = &StoreData::nextSelfHostedId,
    .firstId = FirstId::belowOneIsOne,
    .fillIn = fillInServer,
    .afterChange = stampServer,
    .copyOut = copyOutServer,
};
inline constexpr RecordList<CustomPolicy> kCustomPolicies{
    .list = &StoreData::customPolicies,
    .nextId = &StoreData::nextCustomPolicyId,
    .firstId = FirstId::zeroIsOne,
    .fillIn = fillInCustomPolicy,
};

}  // namespace korb::recordkinds
