// Joining the access point: the network processor is first put into one known station
// state, whatever it kept from earlier use, then restarted and joined.
//
// Results: 0 on success, otherwise negative (see each function). Every function prints
// its own progress and error lines. The waits for the processor's events have no
// time-out: an absent access point keeps ConnectToAP waiting for ever.
#ifndef DOORBELL_STATION_CONNECT_H
#define DOORBELL_STATION_CONNECT_H

// Default state, restart as a station, join the compiled-in access point.
// 0 when joined with an IPv4 address; -1 when the default state could not be set;
// DEVICE_START_FAILED when the processor does not start again as a station; the
// negative result of WlanConnect when the connect request is refused.
long ConnectToAP(void);

// Writes the default settings (policies, no profiles, DHCP on, scan off, highest
// transmit power, no mDNS services, no receive filters), then stops the processor and
// resets the connection record. 0 on success; the negative status of the first guarded
// step that failed (processor left as that step left it); DEVICE_NOT_IN_STATION_MODE
// when the processor does not come back as a station after a role change.
long ConfigureSimpleLinkToDefaultState(void);

// Asks to join the access point and waits until joined with an address. 0 then; the
// negative status of the connect request if it is refused.
long WlanConnect(void);

#endif
