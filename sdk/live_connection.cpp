#include "live_connection.h"

#include "config.h"
#include "errors.h"
#include "live.h"
#include "log.h"
#include "vexocsdk.h"
#include "vexotrade_csdk.h"
#include "worker.h"

#include <uuid/uuid.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

std::string g_mqtt_client_id;
char* g_sdk_info = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

// Guards the client state below. Never held while calling into the MQTT
// library: the library runs every callback under its own process-wide lock,
// and the callbacks take this one, so the other order would deadlock.
std::mutex& client_mutex = *new std::mutex;
// Serializes vxi_connect, so that two starts make one client. Callbacks never
// take it, so it may be held while calling into the library.
std::mutex& connect_mutex = *new std::mutex;
void* g_mqtt_trade_client = nullptr;
bool attempt_in_flight = false;  // an attempt was started and has not reported
bool subscribed = false;         // the current connection's subscription succeeded
uint64_t attempt_seq = 0;        // only the latest scheduled attempt acts
Clock::time_point connected_at;
// The topic filters the current connection has subscribed: a start while
// connected subscribes the filters of accounts logged in since.
std::vector<std::string>& filters_subscribed = *new std::vector<std::string>;

// The connection is new or gone: it has subscribed nothing. client_mutex held.
void forget_filters_locked() { filters_subscribed.clear(); }

std::atomic<bool> exiting{false};

bool is_current(void* client) {
  std::lock_guard<std::mutex> lock(client_mutex);
  return client != nullptr && client == g_mqtt_trade_client;
}

void post_error(int code) {
  char text[256] = {0};
  int n = std::snprintf(text, sizeof text, "%d|%s", code, vxi_strerror(code));
  if (n < 0) return;
  post_back_single_live_message("error", text, std::min<int>(n, sizeof text - 1));
}

constexpr int kRefusedGrant = 0x80;

void start_to_subscribe(void* client, int delay_seconds);

void subscription_failed(void* client) {
  VEXO_LOG_ERROR("subscribe msg fail!");
  // Events would be lost while "td-connected" says all is well: tell the
  // program and try again.
  post_error(VXI_MSG_CONNECT_FAILED);
  start_to_subscribe(client, 1);
  report_start_outcome(false);
}

// Starts the subscription on `client` of every account's filters, or with
// `only_missing` of those the connection has not subscribed yet. -1 when
// refused; -2 when there is no filter to subscribe at all (no account, or
// none usable); -3 when a stop has dropped `client` meanwhile; -4 when
// nothing is missing.
int subscribe_on(void* client, bool only_missing = false) {
  std::vector<std::string> filters = build_topic_filters(get_account_ids());
  if (filters.empty()) return -2;
  {
    std::lock_guard<std::mutex> lock(client_mutex);
    if (client == nullptr || client != g_mqtt_trade_client) return -3;
    if (only_missing) {
      filters.erase(std::remove_if(filters.begin(), filters.end(),
                                   [](const std::string& f) {
                                     return std::find(filters_subscribed.begin(), filters_subscribed.end(), f) !=
                                            filters_subscribed.end();
                                   }),
                    filters.end());
      if (filters.empty()) return -4;
    }
  }
  auto request = std::make_unique<SubscribeRequest>(SubscribeRequest{client, std::move(filters)});
  std::vector<char*> topics;
  std::vector<int> qos(request->filters.size(), 0);
  for (auto& f : request->filters) topics.push_back(&f[0]);
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = on_mqtt_subcrible;
  opts.onFailure = on_mqtt_subcrible_failure;
  opts.context = request.get();
  int rc = MQTTAsync_subscribeMany(client, static_cast<int>(topics.size()), topics.data(), qos.data(), &opts);
  if (rc != MQTTASYNC_SUCCESS) return -1;
  request.release();  // the answer's callback owns it now
  return 0;
}

// Subscribes after a connection, or again after a failed subscription.
void subscribe_or_report(void* client) {
  int rc = subscribe_on(client);
  if (rc == -3) {
    return;  // a dropped client posts nothing and wakes no start
  } else if (rc == -2) {
    // Retrying cannot help; the waiting start learns it at once.
    VEXO_LOG_ERROR("subscribe msg fail! no account topic to subscribe");
    report_start_outcome(false);
  } else if (rc != 0) {
    subscription_failed(client);
  }
}

void handler_to_subscribe(void* client, boost::asio::deadline_timer* timer) {
  delete timer;
  if (exiting || !is_current(client) || !MQTTAsync_isConnected(client)) return;  // a reconnection subscribes anew
  subscribe_or_report(client);
}

void start_to_subscribe(void* client, int delay_seconds) {
  auto* timer = new boost::asio::deadline_timer(g_work.get_ioservice());
  timer->expires_from_now(boost::posix_time::seconds(delay_seconds));
  timer->async_wait([client, timer](const boost::system::error_code&) { handler_to_subscribe(client, timer); });
}

}  // namespace

int subscribe_missing_topics(void* client) {
  const int rc = subscribe_on(client, true);
  if (rc == -4) return 1;
  if (rc == 0) return 0;
  if (rc == -1) subscription_failed(client);
  return -1;
}

bool live_exiting() { return exiting.load(); }
void live_set_exiting() { exiting = true; }

const std::string& get_mqtt_client_id() {
  static std::once_flag once;
  std::call_once(once, [] {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37] = {0};
    uuid_unparse_lower(uuid, text);
    std::string id(text);
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    g_mqtt_client_id = id;
  });
  return g_mqtt_client_id;
}

void* create_mqtt_client(const char* address) {
  char uri[128] = {0};
  int n = std::snprintf(uri, sizeof uri, "tcp://%s", address ? address : "");
  if (n < 0 || static_cast<size_t>(n) >= sizeof uri) {
    VEXO_LOG_ERROR("msg server address too long: " << address);
    return nullptr;
  }
  MQTTAsync client = nullptr;
  int rc = MQTTAsync_create(&client, uri, get_mqtt_client_id().c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  if (rc != MQTTASYNC_SUCCESS || client == nullptr) {
    VEXO_LOG_ERROR("create msg client fail, return code " << rc);
    return nullptr;
  }
  MQTTAsync_setCallbacks(client, client, on_mqtt_connlost, on_mqtt_msgarrvd, nullptr);
  return client;
}

int vxi_connect() { return connect_live(nullptr); }

int connect_live(void** used) {
  try {
    const std::string addr = g_config.broker_addr();
    std::lock_guard<std::mutex> serial(connect_mutex);
    void* client = current_mqtt_client();
    if (client == nullptr) {
      if (addr.empty()) {
        VEXO_LOG_ERROR("no msg server address known");
        return VXI_MSG_CONNECT_FAILED;
      }
      client = create_mqtt_client(addr.c_str());
      if (client == nullptr) return VXI_MSG_CONNECT_FAILED;
      std::lock_guard<std::mutex> lock(client_mutex);
      g_mqtt_trade_client = client;
      attempt_in_flight = false;
      subscribed = false;
    }
    const bool connected = MQTTAsync_isConnected(client) != 0;
    {
      std::lock_guard<std::mutex> lock(client_mutex);
      // A stop meanwhile dropped the client.
      if (client != g_mqtt_trade_client) return VXI_MSG_CONNECT_FAILED;
      if (used != nullptr) *used = client;
      // An attempt under way or a live connection: its outcome is already on
      // its way; a second attempt would only knock the first one off.
      if (attempt_in_flight || connected) return 0;
      ++attempt_seq;  // this attempt supersedes any scheduled one
    }
    return async_connect_to_mqtt(client) == 0 ? 0 : VXI_MSG_CONNECT_FAILED;
  } catch (const std::exception& e) {
    VEXO_LOG_ERROR("vxi_connect: " << e.what());
    return VXI_MSG_CONNECT_FAILED;
  }
}

int async_connect_to_mqtt(void* client) {
  {
    static std::once_flag once;
    std::call_once(once, [] {
      SdkIdentification id = sdk_identification();
      g_sdk_info = new char[256]();
      std::snprintf(g_sdk_info, 256, "sdk-lang=%s|sdk-version=%s|sdk-arch=%s|sdk-os=%s", id.language.c_str(),
                    id.version.c_str(), id.arch.c_str(), id.os.c_str());
    });
  }
  const std::string password = g_config.authorization();
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.keepAliveInterval = 20;
  opts.cleansession = 1;
  opts.connectTimeout = 5;
  opts.username = g_sdk_info;
  opts.password = password.c_str();
  opts.onSuccess = on_mqtt_connect;
  opts.onFailure = on_mqtt_connect_failure;
  opts.context = client;
  {
    std::lock_guard<std::mutex> lock(client_mutex);
    attempt_in_flight = true;
  }
  int rc = MQTTAsync_connect(client, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    {
      std::lock_guard<std::mutex> lock(client_mutex);
      if (client == g_mqtt_trade_client) attempt_in_flight = false;
    }
    std::printf("Failed to start connect, return code %d\n", rc);
    std::fflush(stdout);
    return -1;
  }
  return 0;
}

std::vector<std::string> build_topic_filters(const std::vector<std::string>& account_ids) {
  std::vector<std::string> filters;
  for (const std::string& id : account_ids) {
    if (id.find_first_of("+#") != std::string::npos) {
      VEXO_LOG_ERROR("account id \"" << id << "\" contains + or #, its topics are not subscribed");
      continue;
    }
    std::string users = "pb/users/+/accounts/" + id + "/+";
    std::string accounts = "pb/accounts/" + id + "/+";
    if (users.size() > 1023) {
      VEXO_LOG_ERROR("account id too long for a topic, its topics are not subscribed");
      continue;
    }
    filters.push_back(std::move(users));
    filters.push_back(std::move(accounts));
  }
  return filters;
}

int subscribe_all_trade_topic() { return subscribe_on(current_mqtt_client()) == 0 ? 0 : -1; }

int destroy_mqtt_client(void* client) { return MQTTAsync_disconnect(client, nullptr); }

namespace {

// Forgets the current client, or only `own` when that is given and current,
// and disconnects it outside the lock.
void drop_client(void* own) {
  void* client = nullptr;
  {
    std::lock_guard<std::mutex> lock(client_mutex);
    if (own != nullptr && g_mqtt_trade_client != own) return;
    client = g_mqtt_trade_client;
    g_mqtt_trade_client = nullptr;
    attempt_in_flight = false;
    subscribed = false;
    forget_filters_locked();
  }
  if (client) destroy_mqtt_client(client);
}

}  // namespace

void _vxi_destroy_connection() { drop_client(nullptr); }

void _vxi_destroy_connection_if(void* own) {
  if (own != nullptr) drop_client(own);
}

void* current_mqtt_client() {
  std::lock_guard<std::mutex> lock(client_mutex);
  return g_mqtt_trade_client;
}

bool mqtt_client_subscribed(void* client) {
  {
    std::lock_guard<std::mutex> lock(client_mutex);
    if (client == nullptr || client != g_mqtt_trade_client || !subscribed) return false;
  }
  return MQTTAsync_isConnected(client) != 0;
}

void start_to_connect(void* client, int delay_seconds) {
  uint64_t attempt;
  {
    std::lock_guard<std::mutex> lock(client_mutex);
    if (client == nullptr || client != g_mqtt_trade_client) return;
    attempt = ++attempt_seq;
  }
  auto& io = g_work.get_ioservice();
  if (delay_seconds <= 0) {
    io.post([client, attempt] { handler_to_connect(client, nullptr, attempt); });
    return;
  }
  auto* timer = new boost::asio::deadline_timer(io);
  timer->expires_from_now(boost::posix_time::seconds(delay_seconds));
  timer->async_wait([client, timer, attempt](const boost::system::error_code&) {
    handler_to_connect(client, timer, attempt);
  });
}

uint64_t latest_connect_attempt() {
  std::lock_guard<std::mutex> lock(client_mutex);
  return attempt_seq;
}

void handler_to_connect(void* client, boost::asio::deadline_timer* timer, uint64_t attempt) {
  delete timer;
  if (exiting) return;
  {
    std::lock_guard<std::mutex> lock(client_mutex);
    // Scheduled for a client a stop dropped, or superseded by a newer attempt.
    if (client != g_mqtt_trade_client || attempt != attempt_seq) return;
    if (attempt_in_flight) return;
  }
  if (MQTTAsync_isConnected(client)) return;
  if (async_connect_to_mqtt(client) != 0) start_to_connect(client, 1);
}

void on_mqtt_connect(void* context, MQTTAsync_successData*) {
  if (exiting) return;
  bool stale;
  {
    std::lock_guard<std::mutex> lock(client_mutex);
    stale = context == nullptr || context != g_mqtt_trade_client;
    if (!stale) {
      attempt_in_flight = false;
      subscribed = false;
      forget_filters_locked();
      connected_at = Clock::now();
    }
  }
  if (stale) {
    // A dropped client that still got through would hold our client id and
    // knock the current one off: let it go again.
    if (context) MQTTAsync_disconnect(context, nullptr);
    return;
  }
  VEXO_LOG_INFO("connect msg server successful!");
  VEXO_LOG_INFO("start subscribe msg ...");
  subscribe_or_report(context);
  post_back_single_live_message("td-connected", nullptr, 0);
}

void on_mqtt_connect_failure(void* context, MQTTAsync_failureData*) {
  if (exiting) return;
  {
    std::lock_guard<std::mutex> lock(client_mutex);
    if (context == nullptr || context != g_mqtt_trade_client) return;
    attempt_in_flight = false;
  }
  VEXO_LOG_ERROR("connect msg server fail, start connect to msg server ...");
  post_error(VXI_MSG_CONNECT_FAILED);
  start_to_connect(context, 1);
  report_start_outcome(false);
}

void on_mqtt_connlost(void* context, char* cause) {
  (void)cause;
  if (exiting) return;
  bool short_lived;
  {
    std::lock_guard<std::mutex> lock(client_mutex);
    if (context == nullptr || context != g_mqtt_trade_client) return;
    subscribed = false;
    attempt_in_flight = false;
    forget_filters_locked();
    short_lived = Clock::now() - connected_at < std::chrono::seconds(1);
  }
  VEXO_LOG_ERROR("msg server lost, start connect to msg server ...");
  post_error(VXI_MSG_DISCONNECTED);
  post_back_single_live_message("td-disconnected", nullptr, 0);
  // A broker that drops us right after accepting us would otherwise see an
  // endless burst of reconnections.
  start_to_connect(context, short_lived ? 1 : 0);
}

void on_mqtt_subcrible(void* context, MQTTAsync_successData* response) {
  const std::unique_ptr<SubscribeRequest> request(static_cast<SubscribeRequest*>(context));
  if (exiting || !request) return;
  void* client = request->client;
  if (!is_current(client)) return;
  // The broker may answer a filter with a refused grant: that filter is not
  // subscribed, which is a failure for the program. The answer has one
  // grant per filter of this request, whatever else is in flight.
  const size_t count = request->filters.size();
  bool refused = false;
  if (response) {
    if (count == 1) {
      refused = response->alt.qos == kRefusedGrant;
    } else if (response->alt.qosList) {
      for (size_t i = 0; i < count; ++i) refused = refused || response->alt.qosList[i] == kRefusedGrant;
    }
  }
  if (refused) {
    subscription_failed(client);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(client_mutex);
    if (client != g_mqtt_trade_client) return;
    subscribed = true;
    for (const std::string& f : request->filters) {
      if (std::find(filters_subscribed.begin(), filters_subscribed.end(), f) == filters_subscribed.end()) {
        filters_subscribed.push_back(f);
      }
    }
  }
  VEXO_LOG_INFO("subscribe msg successful!");
  report_start_outcome(true);
}

void on_mqtt_subcrible_failure(void* context, MQTTAsync_failureData*) {
  const std::unique_ptr<SubscribeRequest> request(static_cast<SubscribeRequest*>(context));
  if (exiting || !request || !is_current(request->client)) return;
  subscription_failed(request->client);
}

const char* classify_topic(const char* topic) {
  if (topic == nullptr) return nullptr;
  if (std::strstr(topic, "/order")) return "core.api.Order";
  if (std::strstr(topic, "/execrpt")) return "core.api.ExecRpt";
  if (std::strstr(topic, "/position")) return "core.api.Position";
  if (std::strstr(topic, "/cash")) return "core.api.Cash";
  if (std::strstr(topic, "/stop")) return "stop";
  if (std::strstr(topic, "/accounts") && std::strstr(topic, "/status")) return "core.api.AccountStatus";
  return nullptr;
}

void convert_mqtt_message(MQTTAsync_message* message, CLiveMessage& out) {
  int len = message->payloadlen > 0 ? message->payloadlen : 0;
  out.len = len;
  // Longer than a chunk: an exact-size block, never a cut payload.
  out.data = MallocBuffer(static_cast<size_t>(len));
  if (len > 0) std::memcpy(out.data, message->payload, static_cast<size_t>(len));
}

int on_mqtt_msgarrvd(void* context, char* topic, int, MQTTAsync_message* message) {
  contain_exceptions_void("message intake", [&] {
    if (exiting || !is_current(context)) return;
    const char* type = classify_topic(topic);
    if (type && std::strcmp(type, "stop") == 0) {
      stop_requested_by_broker();
    } else if (type) {
      CLiveMessage live;
      std::memset(live.name, 0, sizeof live.name);
      std::strncpy(live.name, type, sizeof live.name - 1);
      convert_mqtt_message(message, live);
      g_message_queue.post_back(live);
    }
  });
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  return 1;
}
