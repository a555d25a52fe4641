// The library's MQTT clients (Paho asynchronous): connection, topic
// subscription after every successful connection, reconnection through the
// worker, and the intake of the messages the broker delivers.
//
// One client is current at a time. A stop drops it: it acts no more (every
// callback and every scheduled attempt first checks that its client is the
// current one, so a dropped client posts nothing, schedules nothing and wakes
// no start), and the keeper, a thread of this unit, disconnects it and
// destroys it once its disconnect has finished and none of its callbacks can
// run any more. While any client of the MQTT library exists, a new one's
// connection takes a second longer, so a start first gives the dropped ones a
// moment to go.
//
// No callback below calls into the MQTT library, nor may anything it calls
// (the stop that the stop topic makes included): a callback that did would
// give up the library's lock, and with it the guarantee that its client is
// not destroyed under it. What a callback needs of the library, the keeper
// does.
//
// A client is known everywhere by an opaque id, never reused and never
// dereferenced (null for none): a late call naming a destroyed client finds
// nothing, and never a later client in its place.
#pragma once

#include <MQTTAsync.h>

#include <boost/asio/deadline_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "live_queue.h"

extern std::string& g_mqtt_client_id;
extern char* g_sdk_info;

// 32 lowercase hexadecimal digits, made once per process.
const std::string& get_mqtt_client_id();

// What connect_live is asked for, and what it answers on 0.
struct LiveConnect {
  // The latest its wait for the dropped clients may end.
  std::chrono::steady_clock::time_point deadline;
  // For a start: true once a stop overtook it. The wait then ends at once
  // and no client is made. Read under the clients' lock: a stop wakes the
  // wait with stop_seen_by_connects() once it counts.
  std::function<bool()> stopped;
  // The client used.
  void* client = nullptr;
  // start_failure_mark() as the attempt was made, or found under way, or
  // the client found connected: failures numbered above it are the
  // caller's own, those at or below it came before its attempt.
  uint64_t failure_mark = 0;
};
// vxi_connect: makes the client when none is current and starts a connection
// attempt on it, unless one is under way or the client is connected (whose
// outcome is then the caller's). Never called on a thread of the MQTT
// library: before it makes a client, it waits for the dropped ones to go,
// and above all for their attempts to end (one that got through after ours
// would take our client id's session), but not past the deadline: 1100
// when one is still under way, or when the caller was stopped meanwhile.
int connect_live(LiveConnect& connect);
// A stop now counts: a start waiting in connect_live for the dropped
// clients looks at its `stopped` again.
void stop_seen_by_connects();
// How long a start waits for its outcome beyond discovery, its wait for the
// dropped clients included; vxi_connect, which no start times, waits as long.
constexpr std::chrono::seconds kStartWait{10};

// One connection attempt on `client`, ours with our callbacks, at most one
// at a time: 0 when started; kAttemptUnderWay, starting none, when one is
// under way or the client is connected; -1 when `client` is not current or
// the MQTT library refused the attempt. A refused attempt has a new one
// scheduled on the worker a second later, which runs only while the
// worker's thread runs. vxi_init and vxi_start, which then fail with 1100,
// start no such thread: unless one runs already, no attempt follows until
// the next start, whose own attempt takes its place. On 0 and on
// kAttemptUnderWay, `failure_mark` (when not null) is start_failure_mark()
// as of that step. The attempt asks for MQTT 3.1.1, or for 3.1 right after
// the broker refused 3.1.1 for its version.
constexpr int kAttemptUnderWay = 1;
int async_connect_to_mqtt(void* client, uint64_t* failure_mark = nullptr);
int subscribe_all_trade_topic();
// For a start on `client`: asks for the filters of the logged-in accounts
// that its connection has neither been granted nor has under way (one not
// up yet asks for them all once up). 1 when every one is granted; 0 when the
// outcome is to come, from a success that covers `ticket`; -1 when nothing
// can be asked (the client was dropped, or no account has a usable filter).
int subscribe_for_start(void* client, uint64_t& ticket);
// True when `client` is current and connected. Otherwise the round its next
// connection makes asks for every filter: `ticket` is then what that round's
// success covers at the least.
bool mqtt_client_up(void* client, uint64_t& ticket);
// The number of the latest failure a waiting start may hear of (a failed
// attempt, a connection lost with requests of it failed, a refusal, nothing
// to subscribe), numbered in the order they are found. A start takes it
// where it makes its attempt or finds one under way (or its client
// connected), once discovery is done: failures numbered above it are its
// own, those at or below it came before its attempt.
uint64_t start_failure_mark();
// Drops the current client (see above). Makes no call into the MQTT library,
// so a callback of the client may drop it (the stop topic).
void _vxi_destroy_connection();
// Drops the connection only when `client` is still the current one: a run
// loop ending late must not drop the connection of a later start.
void _vxi_destroy_connection_if(void* client);

// Schedules an attempt on `client` `delay_seconds` from now on the worker,
// superseding any scheduled before. Never throws: it runs in the MQTT
// library's callbacks. When the attempt cannot be scheduled (no memory),
// that is logged and none runs, nor one scheduled before: the client stays
// unconnected until a start makes its attempt, which no claim holds back.
void start_to_connect(void* client, int delay_seconds);
// Acts only when `client` is current and `attempt` is the latest scheduled
// attempt (latest_connect_attempt()); the timer, if any, is deleted here.
void handler_to_connect(void* client, boost::asio::deadline_timer* timer, uint64_t attempt);
uint64_t latest_connect_attempt();

void on_mqtt_connect(void* context, MQTTAsync_successData* response);
void on_mqtt_connect_failure(void* context, MQTTAsync_failureData* response);
void on_mqtt_connlost(void* context, char* cause);
// Filters are subscribed one per request: the MQTT library's answer to a
// request of several filters does not say how many grants the broker sent
// (a broken one may send fewer), while a one-filter request's answer holds
// its one grant. The filters asked for together (those of the logged-in
// accounts neither granted nor under way, after a connection, for a start
// or for a retry) make one round: it fails at its first refusal, which is
// reported at once, and still sends its other filters, which the broker
// grants or refuses each on its own. Once no round is under way and every
// filter wanted is granted, the subscription succeeds, as of the rounds
// made by then. A connection has at most kSubscribeWindow requests in
// flight, whatever the number of accounts (a packet id has 16 bits, and the
// MQTT library's cost per request grows with those outstanding): each
// answer lets the next filter go.
//
// A lost connection ends its rounds. The MQTT library fails the requests
// it wrote and had no answer for, and sends those still in its queue on the
// next connection: there they are the first round's, which asks for every
// other filter, so each filter is asked for once per connection. A request
// failed so is no refusal; the round of the next connection asks for its
// filter. Every field is guarded by the clients' lock.
constexpr size_t kSubscribeWindow = 256;
struct SubscribeRound {
  explicit SubscribeRound(std::vector<std::string> to_ask) : filters(std::move(to_ask)) {}
  std::vector<std::string> filters;  // in the order they are asked for
  size_t sent = 0;       // those before this one were handed to a request
  size_t in_flight = 0;  // its requests not answered yet, those carried over included
  bool failed = false;   // refused: reported once; its other filters are still sent
  bool ended = false;    // its connection ended: it reports nothing and sends nothing more
  bool queued = false;   // it has filters to send, in the client's queue of rounds
};
// One subscription request: the client it was made on, the filter it asks
// for, its round and the number of the connection it was made on. It
// travels as the request's context, so that its answer is read against its
// own request whatever else is in flight on the connection. The client
// holds it until the answer's callback (success or failure) takes it and
// deletes it; one its client never answered goes with the client.
struct SubscribeRequest {
  void* client;
  std::string filter;
  std::shared_ptr<SubscribeRound> round;
  uint64_t connection = 0;
};
// `context` is a SubscribeRequest, or null; one its client does not hold was
// made with new and is deleted here, and changes nothing else.
void on_mqtt_subcrible(void* context, MQTTAsync_successData* response);
void on_mqtt_subcrible_failure(void* context, MQTTAsync_failureData* response);
int on_mqtt_msgarrvd(void* context, char* topic, int topic_len, MQTTAsync_message* message);

void convert_mqtt_message(MQTTAsync_message* message, CLiveMessage& out);

// The event type for a topic, first rule winning: "core.api.Order",
// "core.api.ExecRpt", "core.api.Position", "core.api.Cash", "stop",
// "core.api.AccountStatus"; null when the topic is to be dropped.
const char* classify_topic(const char* topic);

// The topic filters for these accounts, two per account in account order.
// An id containing "+" or "#" is left out with an ERROR line: the broker
// would drop the connection for such a filter.
std::vector<std::string> build_topic_filters(const std::vector<std::string>& account_ids);

// The current client's id (null when none).
void* current_mqtt_client();
// Clients made and not destroyed yet, the current one included.
int mqtt_clients_alive();
// True when `client` is current, connected, and its subscription succeeded.
bool mqtt_client_subscribed(void* client);

// Set once the process is exiting: background callbacks then do nothing.
bool live_exiting();
void live_set_exiting();
