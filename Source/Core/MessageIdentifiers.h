/// \file
/// The message identifiers: the first byte of every message and every Packet.
/// Values below ID_USER_PACKET_ENUM belong to the library and its plugins;
/// applications number their own messages from ID_USER_PACKET_ENUM upward.
/// Identifiers of families this library has no module for stay reserved so
/// that every later value keeps its number on the wire.
///
/// "Delivered" marks what the application receives through Receive; "local"
/// ones are made by this peer and never taken from the network. The rest are
/// consumed by the peer or its plugins.
#pragma once

/// The library's message identifiers.
enum DefaultMessageIDTypes {
    /// Peer internal: a connected ping (identifier, sender's time, 8 bytes); answered with ID_CONNECTED_PONG, never
    /// delivered.
    ID_CONNECTED_PING = 0,
    /// Peer internal: an unconnected ping (identifier, sender's time, magic, GUID); answered with
    /// ID_UNCONNECTED_PONG.
    ID_UNCONNECTED_PING = 1,
    /// Peer internal: an unconnected ping answered only while the peer accepts incoming connections.
    ID_UNCONNECTED_PING_OPEN_CONNECTIONS = 2,
    /// Peer internal: the answer to a connected ping (echoed time, responder's time); updates the ping and clock
    /// estimates.
    ID_CONNECTED_PONG = 3,
    /// Peer internal: a keep-alive of one byte; never sent by this library, dropped on receipt.
    ID_DETECT_LOST_CONNECTIONS = 4,
    /// Handshake, client to server: first request, padded to the MTU being probed.
    ID_OPEN_CONNECTION_REQUEST_1 = 5,
    /// Handshake, server to client: answer to the first request, with the server's GUID and the MTU.
    ID_OPEN_CONNECTION_REPLY_1 = 6,
    /// Handshake, client to server: second request, with the server address, MTU and client GUID.
    ID_OPEN_CONNECTION_REQUEST_2 = 7,
    /// Handshake, server to client: a slot is reserved; the connection request follows.
    ID_OPEN_CONNECTION_REPLY_2 = 8,
    /// Handshake, client to server over the new connection: GUID, time and password.
    ID_CONNECTION_REQUEST = 9,
    /// Handshake refusal: the server requires a public key (connection security is not built; never sent).
    ID_REMOTE_SYSTEM_REQUIRES_PUBLIC_KEY = 10,
    /// Handshake refusal: this side requires security (connection security is not built; never sent).
    ID_OUR_SYSTEM_REQUIRES_SECURITY = 11,
    /// Handshake refusal: public keys differ (connection security is not built; never sent).
    ID_PUBLIC_KEY_MISMATCH = 12,
    /// Delivered: an out-of-band message (SendOutOfBand); the payload follows the identifier, guid names the sender.
    ID_OUT_OF_BAND_INTERNAL = 13,
    /// Delivered, local: a message sent with a receipt mode arrived; 4 bytes follow, the receipt number in host
    /// order.
    ID_SND_RECEIPT_ACKED = 14,
    /// Delivered, local: a message sent with a receipt mode was not acknowledged in time; 4 bytes follow, the receipt
    /// number in host order.
    ID_SND_RECEIPT_LOSS = 15,
    /// Delivered: our Connect succeeded; systemAddress and guid name the server.
    ID_CONNECTION_REQUEST_ACCEPTED = 16,
    /// Delivered: our Connect got no answer (every attempt sent, or the time-out passed).
    ID_CONNECTION_ATTEMPT_FAILED = 17,
    /// Delivered: the server says we are already connected (or still connecting) to it.
    ID_ALREADY_CONNECTED = 18,
    /// Delivered: a remote system connected to us; systemAddress and guid name it.
    ID_NEW_INCOMING_CONNECTION = 19,
    /// Delivered: the server refused our Connect: it accepts no more incoming connections.
    ID_NO_FREE_INCOMING_CONNECTIONS = 20,
    /// Delivered: a connected system closed the connection (or, as our own notice, the close we asked for completed).
    ID_DISCONNECTION_NOTIFICATION = 21,
    /// Delivered: a connected system stopped answering, or we closed the connection without a notice.
    ID_CONNECTION_LOST = 22,
    /// Delivered: the server refused our Connect: our address is banned there.
    ID_CONNECTION_BANNED = 23,
    /// Delivered: the server refused our Connect: wrong password.
    ID_INVALID_PASSWORD = 24,
    /// Delivered: the server refused our Connect: it speaks another protocol version (one byte follows: its version).
    ID_INCOMPATIBLE_PROTOCOL_VERSION = 25,
    /// Delivered: the server refused our Connect: this address connected too recently
    /// (SetLimitIPConnectionFrequency).
    ID_IP_RECENTLY_CONNECTED = 26,
    /// Prefix: an 8-byte time follows, then the message's real identifier; Receive rewrites the time into local time.
    ID_TIMESTAMP = 27,
    /// Delivered: the answer to Ping(host, port); a 4-byte TimeMS (the ping's send time, network order), then the
    /// responder's offline response; guid names it.
    ID_UNCONNECTED_PONG = 28,
    /// Delivered: a remote system advertised itself (AdvertiseSystem); its data follows the identifier.
    ID_ADVERTISE_SYSTEM = 29,
    /// Delivered, local: progress of a large split message (SetSplitMessageProgressInterval): parts received (4),
    /// part count (4), part length (4), then the first part.
    ID_DOWNLOAD_PROGRESS = 30,
    /// Connection graph: a system connected to one we know disconnected from it.
    ID_REMOTE_DISCONNECTION_NOTIFICATION = 31,
    /// Connection graph: a system connected to one we know lost its connection to it.
    ID_REMOTE_CONNECTION_LOST = 32,
    /// Connection graph: systems we know gained new connections.
    ID_REMOTE_NEW_INCOMING_CONNECTION = 33,
    /// File list transfer: the header of a file set.
    ID_FILE_LIST_TRANSFER_HEADER = 34,
    /// File list transfer: one file or chunk of a set.
    ID_FILE_LIST_TRANSFER_FILE = 35,
    /// File list transfer: acknowledges a pushed chunk, asking for the next.
    ID_FILE_LIST_REFERENCE_PUSH_ACK = 36,
    /// Directory delta transfer: a request for the files of a directory that differ.
    ID_DDT_DOWNLOAD_REQUEST = 37,
    /// Remote console over a peer: one line of console text.
    ID_TRANSPORT_STRING = 38,
    /// Replica manager: objects created (and destroyed) on the sender.
    ID_REPLICA_MANAGER_CONSTRUCTION = 39,
    /// Replica manager: objects coming into or leaving the receiver's scope.
    ID_REPLICA_MANAGER_SCOPE_CHANGE = 40,
    /// Replica manager: an object's changed state.
    ID_REPLICA_MANAGER_SERIALIZE = 41,
    /// Replica manager: a download of the existing objects begins.
    ID_REPLICA_MANAGER_DOWNLOAD_STARTED = 42,
    /// Replica manager: a download of the existing objects ended.
    ID_REPLICA_MANAGER_DOWNLOAD_COMPLETE = 43,
    /// Reserved: keeps later values in place on the wire.
    ID_KELVOICE_OPEN_CHANNEL_REQUEST = 44,
    /// Reserved: keeps later values in place on the wire.
    ID_KELVOICE_OPEN_CHANNEL_REPLY = 45,
    /// Reserved: keeps later values in place on the wire.
    ID_KELVOICE_CLOSE_CHANNEL = 46,
    /// Reserved: keeps later values in place on the wire.
    ID_KELVOICE_DATA = 47,
    /// Reserved: keeps later values in place on the wire.
    ID_AUTOPATCHER_GET_CHANGELIST_SINCE_DATE = 48,
    /// Reserved: keeps later values in place on the wire.
    ID_AUTOPATCHER_CREATION_LIST = 49,
    /// Reserved: keeps later values in place on the wire.
    ID_AUTOPATCHER_DELETION_LIST = 50,
    /// Reserved: keeps later values in place on the wire.
    ID_AUTOPATCHER_GET_PATCH = 51,
    /// Reserved: keeps later values in place on the wire.
    ID_AUTOPATCHER_PATCH_LIST = 52,
    /// Reserved: keeps later values in place on the wire.
    ID_AUTOPATCHER_REPOSITORY_FATAL_ERROR = 53,
    /// Reserved: keeps later values in place on the wire.
    ID_AUTOPATCHER_CANNOT_DOWNLOAD_ORIGINAL_UNMODIFIED_FILES = 54,
    /// Reserved: keeps later values in place on the wire.
    ID_AUTOPATCHER_FINISHED_INTERNAL = 55,
    /// Reserved: keeps later values in place on the wire.
    ID_AUTOPATCHER_FINISHED = 56,
    /// Reserved: keeps later values in place on the wire.
    ID_AUTOPATCHER_RESTART_APPLICATION = 57,
    /// NAT punchthrough, client to facilitator: open a path to this GUID.
    ID_NAT_PUNCHTHROUGH_REQUEST = 58,
    /// NAT punchthrough, facilitator to clients: start punching at this time, to these addresses.
    ID_NAT_CONNECT_AT_TIME = 59,
    /// NAT punchthrough, facilitator to client: which external port did you use last.
    ID_NAT_GET_MOST_RECENT_PORT = 60,
    /// NAT punchthrough, client to facilitator: ready for the next attempt.
    ID_NAT_CLIENT_READY = 61,
    /// Delivered, NAT punchthrough: the target is not connected to the facilitator; guid names the target.
    ID_NAT_TARGET_NOT_CONNECTED = 62,
    /// Delivered, NAT punchthrough: the target did not answer the facilitator in time.
    ID_NAT_TARGET_UNRESPONSIVE = 63,
    /// Delivered, NAT punchthrough: the facilitator lost the target during the attempt.
    ID_NAT_CONNECTION_TO_TARGET_LOST = 64,
    /// Delivered, NAT punchthrough: an attempt to that target is already running.
    ID_NAT_ALREADY_IN_PROGRESS = 65,
    /// Delivered, NAT punchthrough: no path could be opened.
    ID_NAT_PUNCHTHROUGH_FAILED = 66,
    /// Delivered, NAT punchthrough: a path is open; systemAddress is where to Connect.
    ID_NAT_PUNCHTHROUGH_SUCCEEDED = 67,
    /// Ready events: a system is ready for an event.
    ID_READY_EVENT_SET = 68,
    /// Ready events: a system is no longer ready for an event.
    ID_READY_EVENT_UNSET = 69,
    /// Ready events: every system waited on is ready for an event.
    ID_READY_EVENT_ALL_SET = 70,
    /// Ready events: asks a system for its events' states.
    ID_READY_EVENT_QUERY = 71,
    /// Reserved: keeps later values in place on the wire.
    ID_LOBBY_GENERAL = 72,
    /// Delivered, remote procedure calls: the remote system could not run a call (a reason code and the name follow).
    ID_RPC_REMOTE_ERROR = 73,
    /// Remote procedure calls: a call, signal or reply.
    ID_RPC_PLUGIN = 74,
    /// File list transfer: one chunk of a file sent from disk.
    ID_FILE_LIST_REFERENCE_PUSH = 75,
    /// Ready events: forces an event complete everywhere.
    ID_READY_EVENT_FORCE_ALL_SET = 76,
    /// Reserved: keeps later values in place on the wire.
    ID_ROOMS_EXECUTE_FUNC = 77,
    /// Reserved: keeps later values in place on the wire.
    ID_ROOMS_LOGON_STATUS = 78,
    /// Reserved: keeps later values in place on the wire.
    ID_ROOMS_HANDLE_CHANGE = 79,
    /// Reserved: keeps later values in place on the wire.
    ID_LOBBY2_SEND_MESSAGE = 80,
    /// Reserved: keeps later values in place on the wire.
    ID_LOBBY2_SERVER_ERROR = 81,
    /// Delivered, local, mesh: the host changed; guid is the new host, the old one follows (8 bytes).
    ID_FCM2_NEW_HOST = 82,
    /// Mesh: asks a new participant for its identifier.
    ID_FCM2_REQUEST_FCMGUID = 83,
    /// Mesh: answers with an identifier and connection count.
    ID_FCM2_RESPOND_CONNECTION_COUNT = 84,
    /// Mesh: tells a participant its identifier.
    ID_FCM2_INFORM_FCMGUID = 85,
    /// Mesh: the smallest total connection count known.
    ID_FCM2_UPDATE_MIN_TOTAL_CONNECTION_COUNT = 86,
    /// Mesh, verified join: the host lists the members the joiner must reach.
    ID_FCM2_VERIFIED_JOIN_START = 87,
    /// Delivered, mesh, verified join: the joiner reached every member; the host decides.
    ID_FCM2_VERIFIED_JOIN_CAPABLE = 88,
    /// Delivered, mesh, verified join: the joiner could not reach every member.
    ID_FCM2_VERIFIED_JOIN_FAILED = 89,
    /// Delivered, mesh, verified join: the host accepted the joiner.
    ID_FCM2_VERIFIED_JOIN_ACCEPTED = 90,
    /// Delivered, mesh, verified join: the host rejected the joiner.
    ID_FCM2_VERIFIED_JOIN_REJECTED = 91,
    /// UDP proxy: coordinator, server and client messages.
    ID_UDP_PROXY_GENERAL = 92,
    /// Reserved: keeps later values in place on the wire.
    ID_SQLite3_EXEC = 93,
    /// Reserved: keeps later values in place on the wire.
    ID_SQLite3_UNKNOWN_DB = 94,
    /// Reserved: keeps later values in place on the wire.
    ID_SQLLITE_LOGGER = 95,
    /// NAT type detection: a request to the detection server.
    ID_NAT_TYPE_DETECTION_REQUEST = 96,
    /// Delivered, NAT type detection: the result, one byte (NATTypeDetectionResult).
    ID_NAT_TYPE_DETECTION_RESULT = 97,
    /// Router: internal messages.
    ID_ROUTER_2_INTERNAL = 98,
    /// Delivered, router: no connected system could forward to the target.
    ID_ROUTER_2_FORWARDING_NO_PATH = 99,
    /// Delivered, router: a forwarded path to the target is open.
    ID_ROUTER_2_FORWARDING_ESTABLISHED = 100,
    /// Delivered, router: a connection was moved to another forwarding system.
    ID_ROUTER_2_REROUTED = 101,
    /// Teams: internal messages.
    ID_TEAM_BALANCER_INTERNAL = 102,
    /// Delivered, teams: the team asked for is full.
    ID_TEAM_BALANCER_REQUESTED_TEAM_FULL = 103,
    /// Delivered, teams: the team asked for is locked.
    ID_TEAM_BALANCER_REQUESTED_TEAM_LOCKED = 104,
    /// Delivered, teams: a team request was cancelled.
    ID_TEAM_BALANCER_TEAM_REQUESTED_CANCELLED = 105,
    /// Delivered, teams: a member was assigned a team.
    ID_TEAM_BALANCER_TEAM_ASSIGNED = 106,
    /// Reserved: keeps later values in place on the wire.
    ID_LIGHTSPEED_INTEGRATION = 107,
    /// Reserved: keeps later values in place on the wire.
    ID_XBOX_LOBBY = 108,
    /// Delivered, two-way authentication: the remote system proved it knows the password.
    ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_SUCCESS = 109,
    /// Delivered, two-way authentication: we proved to the remote system that we know it.
    ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_SUCCESS = 110,
    /// Delivered, two-way authentication: the remote system failed our challenge.
    ID_TWO_WAY_AUTHENTICATION_INCOMING_CHALLENGE_FAILURE = 111,
    /// Delivered, two-way authentication: we failed the remote system's challenge.
    ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_FAILURE = 112,
    /// Delivered, two-way authentication: our challenge got no answer in time.
    ID_TWO_WAY_AUTHENTICATION_OUTGOING_CHALLENGE_TIMEOUT = 113,
    /// Two-way authentication: internal messages.
    ID_TWO_WAY_AUTHENTICATION_NEGOTIATION = 114,
    /// Cloud storage: a client posts a value.
    ID_CLOUD_POST_REQUEST = 115,
    /// Cloud storage: a client releases its values.
    ID_CLOUD_RELEASE_REQUEST = 116,
    /// Cloud storage: a client asks for values (and may subscribe).
    ID_CLOUD_GET_REQUEST = 117,
    /// Delivered, cloud storage: the answer to a get.
    ID_CLOUD_GET_RESPONSE = 118,
    /// Cloud storage: a client ends subscriptions.
    ID_CLOUD_UNSUBSCRIBE_REQUEST = 119,
    /// Cloud storage: between federated servers.
    ID_CLOUD_SERVER_TO_SERVER_COMMAND = 120,
    /// Delivered, cloud storage: a subscribed value changed or was released.
    ID_CLOUD_SUBSCRIPTION_NOTIFICATION = 121,
    /// Reserved: keeps later values in place on the wire.
    ID_LIB_VOICE = 122,
    /// Relay: messages relayed through a server, and group chat.
    ID_RELAY_PLUGIN = 123,
    /// NAT punchthrough: asks the facilitator for its bound addresses.
    ID_NAT_REQUEST_BOUND_ADDRESSES = 124,
    /// NAT punchthrough: the facilitator's bound addresses.
    ID_NAT_RESPOND_BOUND_ADDRESSES = 125,
    /// Mesh: a participant's user data changed.
    ID_FCM2_UPDATE_USER_CONTEXT = 126,
    /// Reserved: keeps later values in place on the wire.
    ID_RESERVED_3 = 127,
    /// Reserved: keeps later values in place on the wire.
    ID_RESERVED_4 = 128,
    /// Reserved: keeps later values in place on the wire.
    ID_RESERVED_5 = 129,
    /// Reserved: keeps later values in place on the wire.
    ID_RESERVED_6 = 130,
    /// Reserved: keeps later values in place on the wire.
    ID_RESERVED_7 = 131,
    /// Reserved: keeps later values in place on the wire.
    ID_RESERVED_8 = 132,
    /// Reserved: keeps later values in place on the wire.
    ID_RESERVED_9 = 133,
    /// The first identifier of the application's own messages.
    ID_USER_PACKET_ENUM = 134,
};

static_assert(ID_USER_PACKET_ENUM == 134, "message identifiers must keep their wire values");

/// The byte after ID_OUT_OF_BAND_INTERNAL in an out-of-band message: which
/// family it belongs to, and what it says. The families share one numbering;
/// 3 to 6 belong to the router.
enum OutOfBandIdentifiers {
    ID_NAT_ESTABLISH_UNIDIRECTIONAL = 0, ///< NAT punchthrough: a punch that needs no answer
    ID_NAT_ESTABLISH_BIDIRECTIONAL = 1,  ///< NAT punchthrough: a punch the other side answers
    ID_NAT_TYPE_PROBE = 2,               ///< NAT type detection: a probe from the detection server
    ID_NAT_STRIDE_PROBE = 10,            ///< NAT punchthrough: a probe of the NAT's port stride
    ID_NAT_STRIDE_PROBE_REPLY = 11,      ///< NAT punchthrough: the facilitator's answer to a stride probe
};

