/*
 * The C interface of libvexotrade.
 *
 * Strategy programs in C use these functions directly, so this header is read
 * by C and C++ compilers alike and holds nothing C++-only.
 *
 * Codes: every function that returns an int code returns 0 on success; the
 * text of a code comes from vxi_strerror. Results of the order and query
 * calls are pointers into a buffer that the library keeps for each calling
 * thread: they are the call's own, stay valid until the next call on the
 * same thread that returns results (or until the thread ends), and are never
 * freed by the caller. A null out-pointer is never written.
 *
 * "bytes" arguments and results (the calls ending in _pb) are serialized
 * protobuf messages of the core.api, trade.api and tradegw.api packages.
 */
#ifndef VEXOTRADE_CSDK_H
#define VEXOTRADE_CSDK_H

#include "vexotrade_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Event callbacks: (type name, pointer to the data, length in bytes). The
 * data are valid only while the callback runs. */
typedef void (*vxi_data_cb)(const char* type_name, void* data, int len);
typedef void (*vxi_data_pb_cb)(const char* type_name, void* data, int len);

/* Set-up, start, stop and the event loop. A thread the library cannot
 * create (at the system's thread limit) fails the call that needed it, and
 * a start that fails so leaves the library stopped; the next call tries
 * again:
 *   vxi_set_token  -1: no keep-alive thread (the token is set all the same);
 *   vxi_start      -1: no worker's thread or run thread;
 *                  1100: no thread to look after the live connection;
 *   vxi_init       1100: no worker's thread, or none for the connection.
 * A stopped client's connection attempt may still get through, with the
 * process's one client id, and take the session of a later connection: a
 * start after a stop makes its connection only once no such attempt is
 * under way. vxi_start waits for that within its ten seconds after
 * discovery, vxi_init and vxi_connect up to ten seconds; then 1100. A stop
 * ends the wait of vxi_start (-1) and of vxi_init (1100): neither makes a
 * connection after it. */
void vxi_set_event_callback_pb(vxi_data_pb_cb callback);
int vxi_set_token(const char* token);
void vxi_set_serv_addr(const char* address);
int vxi_run(void);
int vxi_start(void);
int vxi_stop(void);
const char* vxi_strerror(int code);
void vxi_set_version(const char* version, const char* language, const char* arch, const char* os);
void vxi_set_timer(int interval_ms);
int vxi_login(const char* account_ids);

/* Message-level data calls. */
int vxi_place_order_pb(const char* req, int len, char** out, int* out_len);
int vxi_close_all_positions_pb(const char* req, int len, char** out, int* out_len);
int vxi_cancel_orders_pb(const char* req, int len);
int vxi_cancel_all_orders_pb(const char* req, int len);
int vxi_get_orders_pb(const char* req, int len, char** out, int* out_len);
int vxi_get_unfinished_orders_pb(const char* req, int len, char** out, int* out_len);
int vxi_get_cash_pb(const char* req, int len, char** out, int* out_len);
int vxi_get_positions_pb(const char* req, int len, char** out, int* out_len);
int vxi_get_execution_reports_pb(const char* req, int len, char** out, int* out_len);
int vxi_get_account_status_pb(const char* req, int len, char** out, int* out_len);

/* Record-level callback and the remaining set-up and loop calls. */
void vxi_set_event_callback(vxi_data_cb callback);
int vxi_init(void);
int vxi_poll(void);

/* Versions, error texts and text conversion. The returned texts belong to
 * the library. */
const char* vxi_get_version(void);
const char* vxi_get_c_version(void);
const char* vxi_get_ext_errormsg(void);
/* GB2312 to UTF-8 and back; at most 1023 bytes are kept, cut on a character
 * boundary. The result is valid until the calling thread converts again. */
const char* vxi_gbk2utf(const char* text);
const char* vxi_utf2gbk(const char* text);

/* Record-level data calls. */
int vxi_place_order(Order* orders, int count, int is_combined, Order** out, int* out_count);
int vxi_cancel_orders(Order* orders, int count);
int vxi_cancel_all_orders(const char* account_ids);
int vxi_close_all_positions(const char* account_ids, Order** out, int* out_count);
int vxi_get_orders(const char* account_id, const char* symbols, const char* cl_ord_ids, Order** out,
                   int* out_count);
int vxi_get_unfinished_orders(const char* account_id, Order** out, int* out_count);
int vxi_get_cash(const char* account_id, Cash** out, int* out_count);
int vxi_get_positions(const char* account_id, const char* symbol, int side, Position** out, int* out_count);
int vxi_get_execution_reports(const char* account_id, const char* cl_ord_id, int exec_type, ExecRpt** out,
                              int* out_count);
int vxi_get_account_status(const char* account_ids, AccountStatus** out, int* out_count);

#ifdef __cplusplus
}

/* Starts the live-message connection; C++ linkage, as the library has always
 * exported it. */
int vxi_connect();
#endif

#endif /* VEXOTRADE_CSDK_H */
