"""A starting point for a Python strategy on c_portal.

    python3 python_strategy.py TOKEN DISCOVERY_HOST:PORT [ACCOUNT_ID]

It logs in one account, starts the live connection, places one limit order,
prints the events that come back (order status, execution reports,
connection state, a timer tick), queries the account's orders and cash, and
stops. Exits 0 when the order was accepted and its status arrived.

Requests and answers are serialized protobuf messages. Besides c_portal
(<build>/lib) and the vexotrade package (python/), PYTHONPATH needs the
Python classes of the schemas (<build>/python_schemas, or your own
`protoc --python_out` of common, account and trade.service).
"""
import logging
import os
import sys
import threading

# The library inside c_portal carries the C++ protobuf runtime; the
# pure-Python runtime keeps its descriptors apart from it.
os.environ.setdefault("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION", "python")

import c_portal  # noqa: E402
import account_pb2  # noqa: E402
from trade import service_pb2 as trade_pb2  # noqa: E402

STATUS = {v: k[len("OrderStatus_"):] for k, v in account_pb2.OrderStatus.items()}
FINAL = {account_pb2.OrderStatus_Filled, account_pb2.OrderStatus_Canceled,
         account_pb2.OrderStatus_Rejected, account_pb2.OrderStatus_Expired}
SIDE = {account_pb2.OrderSide_Buy: "buy", account_pb2.OrderSide_Sell: "sell"}

# Events arrive on the library's run thread while the main thread goes on.
changed = threading.Condition()
seen, done = set(), set()   # client order ids with a status event, with a final one
ticks = []
print_lock = threading.Lock()


def say(text):
    # One write per line under a lock, so lines of both threads stay whole.
    with print_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def describe(o):
    return "%s %s %d @ %.2f status=%s filled=%d" % (
        o.symbol, SIDE.get(o.side, "?"), o.volume, o.price, STATUS.get(o.status, o.status), o.filled_volume)


def on_event(name, payload):
    """Every event: the type name as text and the payload as bytes."""
    if name == "core.api.Order":
        o = account_pb2.Order.FromString(payload)
        say("order status: cl_ord_id=%s %s" % (o.cl_ord_id, describe(o)))
        with changed:
            seen.add(o.cl_ord_id)
            if o.status in FINAL:
                done.add(o.cl_ord_id)
            changed.notify_all()
    elif name == "core.api.ExecRpt":
        r = account_pb2.ExecRpt.FromString(payload)
        say("execution report: exec_id=%s cl_ord_id=%s %s %s %d @ %.2f amount=%.2f" % (
            r.exec_id, r.cl_ord_id, r.symbol, SIDE.get(r.side, "?"), r.volume, r.price, r.amount))
    elif name == "td-connected":
        say("connection: connected")
    elif name == "td-disconnected":
        say("connection: disconnected")
    elif name == "error":
        say("error: %s" % payload.decode("utf-8", "replace"))
    elif name == "timer":
        say("timer tick: %s" % payload.decode())
        with changed:
            ticks.append(payload)
            changed.notify_all()


def main(argv):
    if len(argv) not in (3, 4):
        sys.stderr.write("usage: %s TOKEN DISCOVERY_HOST:PORT [ACCOUNT_ID]\n" % argv[0])
        return 2
    token, discovery = argv[1], argv[2]
    account = argv[3] if len(argv) > 3 else "demo-account"
    # c_portal reports failed calls through the "vexotrade" logger.
    logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s: %(message)s")

    # Configure: token, discovery address, the event callback, a 1 s timer.
    c_portal.py_vxi_set_token(token)
    c_portal.py_vxi_set_serv_addr(discovery)
    c_portal.py_vxi_set_data_callback(on_event)
    c_portal.py_vxi_set_timer(1000)
    say("c_portal on vexotrade %s, discovery at %s, account %s"
        % (c_portal.vxi_get_c_version().decode(), discovery, account))

    # Log in (runs discovery) and start the live connection.
    code = c_portal.py_vxi_login(account)
    if code != 0:
        say("login failed: %d %s" % (code, c_portal.py_vxi_strerror(code).decode()))
        return 1
    code = c_portal.py_vxi_start()
    if code != 0:
        # -1: the broker connection or the subscription did not come up.
        reason = "no live connection" if code == -1 else c_portal.py_vxi_strerror(code).decode()
        say("start failed: %d %s" % (code, reason))
        return 1
    say("started")

    # Buy 100 at 10.50, limit order, opening a position.
    orders = account_pb2.Orders()
    orders.data.add(account_id=account, symbol="SHSE.600000", volume=100, price=10.5,
                    order_style=account_pb2.OrderStyle_Volume, side=account_pb2.OrderSide_Buy,
                    order_type=account_pb2.OrderType_Limit, position_effect=account_pb2.PositionEffect_Open)
    code, answer = c_portal.py_vxi_place_order(orders.SerializeToString())
    accepted = account_pb2.Orders.FromString(answer).data if code == 0 else []
    placed = accepted[0] if accepted else None
    got_status = False
    if placed is None:
        say("order failed: %d %s" % (code, c_portal.py_vxi_strerror(code).decode()))
    else:
        say("placed: cl_ord_id=%s order_id=%s %s" % (placed.cl_ord_id, placed.order_id, describe(placed)))
        with changed:
            changed.wait_for(lambda: ticks and placed.cl_ord_id in done, timeout=10)
            got_status = placed.cl_ord_id in seen
        if not got_status:
            say("no status event for %s within 10 s" % placed.cl_ord_id)

    # Query: the account's orders of today and its cash.
    code, answer = c_portal.py_vxi_get_orders(trade_pb2.GetOrdersReq(account_id=account).SerializeToString())
    if code == 0:
        found = account_pb2.Orders.FromString(answer).data
        say("orders of %s: %d" % (account, len(found)))
        for o in found:
            say("  %s %s" % (o.cl_ord_id, describe(o)))
    else:
        say("order query failed: %d %s" % (code, c_portal.py_vxi_strerror(code).decode()))

    code, answer = c_portal.py_vxi_get_cash(trade_pb2.GetCashReq(account_id=account).SerializeToString())
    if code == 0:
        for cash in account_pb2.Cashes.FromString(answer).data:
            say("cash of %s: nav=%.2f available=%.2f market_value=%.2f"
                % (cash.account_id, cash.nav, cash.available, cash.market_value))
    else:
        say("cash query failed: %d %s" % (code, c_portal.py_vxi_strerror(code).decode()))

    c_portal.py_vxi_stop()
    say("stopped")
    return 0 if placed is not None and got_status else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
