/* the stack cookie of the kit's dll and the session tool (stack_guard.c) */
#ifndef ZENTHA_STACK_GUARD_H
#define ZENTHA_STACK_GUARD_H

/* gives the cookie a value of this start unless the loader has; the dll's entry calls it
   first, as no runtime runs constructors there */
void zentha_start_stack_guard(void);

#endif
