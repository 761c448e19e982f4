/*
 * Baseline for the benchmark: the image of tri-param drawn with fixed-function
 * flat colours and no fragment program, in the same window, with the same
 * diagnostic lines, so the judge times both alike. The scene comes from
 * trix/scene.hpp, as the judge reads it; tri-param states it in its own code.
 */
#include <GL/glut.h>

#include "trix/scene.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

static void Init(void)
{
    const char *renderer = reinterpret_cast<const char *>(glGetString(GL_RENDERER));
    printf("GL_RENDERER = %s\n", renderer ? renderer : "(null)");
    printf("glGetError = 0x%x\n", static_cast<unsigned>(glGetError()));
    printf("glError(GL_PROGRAM_ERROR_STRING_ARB) = \n");
    fflush(stdout);
    glClearColor(float(trix::scene::clear.r), float(trix::scene::clear.g),
                 float(trix::scene::clear.b), 0.0f);
}

static void Reshape(int width, int height)
{
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    using namespace trix::scene;
    glOrtho(view_left, view_right, view_bottom, view_top, -0.5, 1000.0);
    glMatrixMode(GL_MODELVIEW);
}

static void Key(unsigned char key, int, int)
{
    if (key == 27) {
        exit(1);
    }
}

static void Draw(void)
{
    glClear(GL_COLOR_BUFFER_BIT);
    glBegin(GL_TRIANGLES);
    using namespace trix::scene;
    for (const auto &[colour, vertices] :
         {std::pair{lower, lower_triangle}, {upper, upper_triangle}}) {
        glColor3f(float(colour.r), float(colour.g), float(colour.b));
        for (int i = 0; i < 3; ++i) {
            glVertex3f(float(vertices[i].x), float(vertices[i].y), float(z));
        }
    }
    glEnd();
    glFlush();
}

int main(int argc, char **argv)
{
    glutInit(&argc, argv);
    glutInitWindowPosition(trix::scene::x, trix::scene::y);
    glutInitWindowSize(trix::scene::width, trix::scene::height);
    glutInitDisplayMode(0);
    if (glutCreateWindow(trix::scene::title) == 0) {
        exit(1);
    }
    Init();
    glutReshapeFunc(Reshape);
    glutKeyboardFunc(Key);
    glutDisplayFunc(Draw);
    glutMainLoop();
    return 0;
}
