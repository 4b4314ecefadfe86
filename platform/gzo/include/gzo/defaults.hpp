// Central-control defaults: the middleware properties every program of the site starts from.
//
// DDS properties (keys of the publish/subscribe binding, docs/publish-subscribe.md):
//   "dds.qos.participant.name"            the participant's name
//   "dds.qos.profile.library"             the quality-of-service profile library ("gzo")
//   "dds.qos.profile.name.<entity>"       the profile of each entity kind: participant, publisher,
//                                         subscriber, writer, reader, topic ("default")
//   "dds.domain.id"                       the DDS domain ("0")
//
// Threads: pure functions.
// Errors: a URI kind without defaults throws std::invalid_argument naming it.
#pragma once

#include <map>
#include <string>

namespace gzo::defaults {

using Properties = std::map<std::string, std::string>;

// The DDS properties of a participant. qosLibrary and qosProfile name the profile library and the
// profile of every entity kind, domainId the DDS domain; an empty text keeps the site default.
Properties GetDefaultWyvPropertiesForDds(const std::string& participantName, const std::string& qosLibrary,
                                         const std::string& qosProfile, const std::string& domainId);

// The properties of a middleware kind, named by its URI start ("dds.ps://", "hmq.rr://"), for an
// application. Publish/subscribe gets GetDefaultWyvPropertiesForDds(application, "", "", domainId);
// request/reply needs no properties (empty map).
Properties GetDefaultWyvPropertiesForGzo(const std::string& uriKind, const std::string& application,
                                         const std::string& domainId);

}  // namespace gzo::defaults
