/* BIOS functions reached through the stubs in bios.S. */
#ifndef ZR4_GUEST_BIOS_H
#define ZR4_GUEST_BIOS_H

/* card.c treats a negative result from bios_open as failure, and prints what bios_write and
   bios_read return. */
int bios_write(int fd, const void* buf, int len);
int bios_read(int fd, void* buf, int len);
int bios_open(const char* name, int mode);
int bios_lseek(int fd, int offset, int whence);
int bios_close(int fd);
int bios_erase(const char* name);
/* The returned handle is what the enable, wait, test and close calls take. */
int bios_open_event(unsigned cls, unsigned spec, unsigned mode, void (*handler)(void));
int bios_close_event(int event);
int bios_wait_event(int event);
int bios_test_event(int event);
int bios_enable_event(int event);
int bios_disable_event(int event);

#endif
