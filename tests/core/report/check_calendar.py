#!/usr/bin/python3
"""Reads an exported calendar with the icalendar module and checks it against the expected events.

Usage: check_calendar.py FILE EXPECTED_JSON
EXPECTED_JSON: {"alarm_days": N, "events": [{"uid": ..., "date": "YYYY-MM-DD", "summary": ...}, ...]}
Prints the first problem and exits 1, or exits 0.
"""
import datetime
import json
import sys

import icalendar


def fail(message):
    print(message)
    sys.exit(1)


def main():
    raw = open(sys.argv[1], "rb").read()
    expected = json.loads(sys.argv[2])
    # Every line ends in CRLF and holds at most 75 octets; a folded line never splits a UTF-8 character.
    if not raw.endswith(b"\r\n"):
        fail("the file does not end in CRLF")
    for number, line in enumerate(raw.split(b"\r\n")[:-1], 1):
        if b"\n" in line or b"\r" in line:
            fail(f"line {number} holds a bare line break")
        if len(line) > 75:
            fail(f"line {number} has {len(line)} octets")
        try:
            line.decode("utf-8")
        except UnicodeDecodeError:
            fail(f"line {number} splits a character")

    calendar = icalendar.Calendar.from_ical(raw)
    if str(calendar.get("VERSION")) != "2.0" or not calendar.get("PRODID"):
        fail("VERSION or PRODID missing")
    events = calendar.walk("VEVENT")
    if len(events) != len(expected["events"]):
        fail(f"{len(events)} events, expected {len(expected['events'])}")
    for event, want in zip(events, expected["events"]):
        start = event.decoded("DTSTART")
        end = event.decoded("DTEND")
        if isinstance(start, datetime.datetime) or start.isoformat() != want["date"]:
            fail(f"DTSTART {start!r}, expected the date {want['date']}")
        if end - start != datetime.timedelta(days=1):
            fail(f"DTEND {end!r} is not the next day")
        if str(event.get("UID")) != want["uid"]:
            fail(f"UID {event.get('UID')}, expected {want['uid']}")
        if str(event.get("SUMMARY")) != want["summary"]:
            fail(f"SUMMARY {str(event.get('SUMMARY'))!r}, expected {want['summary']!r}")
        if not isinstance(event.decoded("DTSTAMP"), datetime.datetime):
            fail("DTSTAMP is not a date-time")
        alarms = event.walk("VALARM")
        if len(alarms) != 1:
            fail("no alarm")
        trigger = alarms[0].decoded("TRIGGER")
        if trigger != -datetime.timedelta(days=expected["alarm_days"]):
            fail(f"TRIGGER {trigger!r}, expected {expected['alarm_days']} days before")


if __name__ == "__main__":
    main()
