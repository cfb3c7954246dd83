/* lwIP's options for vorby's overlay stack (src/mesh/netstack.cpp): one raw-IP
 * interface per stack, IPv4 TCP through the raw API under the core lock,
 * lwIP's own thread for timers. Started from Debian's build of 2.1.3 (the
 * Unix port: NO_SYS=0, core locking, the C library's heap) so that behaviour
 * stays as it was, then cut to what the overlay uses and tuned for a path of
 * a millisecond or so that loses packets. Each value that differs from
 * Debian's says why. */
#ifndef VORBY_LWIPOPTS_H
#define VORBY_LWIPOPTS_H

/* An OS is present: lwIP runs its timers on its own thread (tcpip_init). */
#define NO_SYS 0
#define LWIP_TCPIP_CORE_LOCKING 1

/* Only the raw API is used: no netconns, no lwIP sockets (which this port
 * numbers from 1, colliding with real descriptors). */
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0

/* The C library's heap for everything, as Debian's build: lwIP's own pools
 * would be fixed arrays sized for the busiest moment and never handed back.
 * What one connection can hold is bounded by its windows (TCP_WND received,
 * TCP_SND_BUF / TCP_SND_QUEUELEN to send) and by what the netstack queues. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_USE_POOLS 0
#if defined __LP64__
#define MEM_ALIGNMENT 8
#else
#define MEM_ALIGNMENT 4
#endif

/* Only complete packets go to the interface's output. */
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1
/* Packets a stack sends to its own address loop back, as in Debian's build. */
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_HAVE_LOOPIF 0

/* The overlay is IPv4 over a raw-IP interface: no Ethernet, ARP, IPv6, UDP,
 * raw sockets, multicast, DHCP or DNS (Debian's build has them all; nothing
 * here reached them, since the netstack lets in only IPv4 packets for its own
 * address). ICMP stays: a ping through the overlay gets its answer. */
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_IGMP 0
#define LWIP_RAW 0
#define LWIP_UDP 0
#define LWIP_UDPLITE 0
#define LWIP_DHCP 0
#define LWIP_DNS 0
#define LWIP_TCP 1
/* Packets not for the interface are dropped before input, so nothing is
 * forwarded (Debian's build forwards). */
#define IP_FORWARD 0

#define LWIP_TCP_KEEPALIVE 1
/* A listener binds its port again while old connections sit in TIME_WAIT. */
#define SO_REUSE 1
#define LWIP_CHECKSUM_ON_COPY 1
#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0

/* --- TCP, tuned for the overlay ---------------------------------------------
 * Debian's 64 KB window and send buffer cap a connection at 64 KB in flight,
 * and under loss they leave too few segments behind a lost one to report it,
 * so recovery falls back on the timer. 512 KiB each way, scaled by 2^7 as
 * Linux does: room for a window that keeps its size through a loss, measured
 * with 1 % and 5 % loss as fast as 1 MiB within the noise, and half its
 * memory. It is held only while data is in flight or unread: at most 512 KiB
 * received and 512 KiB to send per connection, whose number the overlay's
 * relays bound. */
#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
#define TCP_WND (512 * 1024)
#define TCP_SND_BUF TCP_WND
/* Segments queued to send: enough for TCP_SND_BUF in segments of a quarter
 * MSS (lwIP's formula, which a writer of small pieces needs). */
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
/* A writer is woken when this much of the send buffer is free again (lwIP
 * takes half the buffer by default, but this must stay below 64 KB). */
#define TCP_SNDLOWAT (32 * TCP_MSS)
/* Selective acknowledgements as a receiver (Debian's build has none): a
 * kernel sending to the stack then repairs every hole of a window in one
 * round trip instead of one hole per round trip. */
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
/* The TCP timer runs every 25 ms (lwIP's default is 250): the delayed ACK
 * waits at most that long, and the slow timer, every second tick (50 ms),
 * counts the retransmission timeout in ticks of 50 ms instead of 500 ms, so
 * its floor of about three ticks is 150 ms (a kernel's is 200 ms) rather than
 * 1.5 s. lwIP only runs it while a connection exists. */
#define TCP_TMR_INTERVAL 25
/* TIME_WAIT lasts 2 * TCP_MSL: a minute, as in Linux (lwIP's default is two). */
#define TCP_MSL 30000UL

/* Don't abort the whole stack when a call gets a bad argument. */
#define LWIP_NOASSERT_ON_ERROR 1

/* The Unix port's core-lock checks: every raw-API call made without the lock
 * aborts the process. */
#ifdef __cplusplus
extern "C" {
#endif
void sys_check_core_locking(void);
#ifdef __cplusplus
}
#endif
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()

#endif /* VORBY_LWIPOPTS_H */
